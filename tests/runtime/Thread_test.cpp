#include "Thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "CEvent.h"
#include "Error.h"

namespace {

std::string StrError(int code) {
  char buffer[2048] = {0};
  return strerror_r(code, buffer, sizeof buffer);
}

// What the started thread finds out about itself.
struct Probe {
  CEvent done;
  void* arg = nullptr;
  unsigned long tid = 0;
  pthread_t self{};
  int getattr = -1;
  size_t stackSize = 0;
  int detachState = -1;
};

void* Inspect(void* arg) {
  Probe* probe = static_cast<Probe*>(arg);
  probe->arg = arg;
  probe->tid = static_cast<unsigned long>(syscall(SYS_gettid));
  probe->self = pthread_self();
  pthread_attr_t attr;
  probe->getattr = pthread_getattr_np(pthread_self(), &attr);
  if (probe->getattr == 0) {
    pthread_attr_getstacksize(&attr, &probe->stackSize);
    pthread_attr_getdetachstate(&attr, &probe->detachState);
    pthread_attr_destroy(&attr);
  }
  probe->done.Set();
  // The result is ignored; a non-null one must do no harm.
  return arg;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZED 1
#endif

// No address space left for a new stack: pthread_create fails with EAGAIN and
// Open reports it as "pthread_create" from "Thread::Open". First in the file,
// so that in a run of the whole program no ended thread has left a stack in
// the C library's cache for pthread_create to reuse.
TEST(ThreadOpenFailureTest, FailedCreateThrowsWithItsResult) {
#ifdef KV_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes map memory of their own when a thread starts";
#else
  Probe probe;
  Thread thread;
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &saved));
  struct rlimit none = saved;
  none.rlim_cur = 0;
  Error* thrown = nullptr;
  ASSERT_EQ(0, setrlimit(RLIMIT_AS, &none));
  try {
    thread.Open(Inspect, &probe);
  } catch (Error* error) {
    thrown = error;
  }
  ASSERT_EQ(0, setrlimit(RLIMIT_AS, &saved));
  std::unique_ptr<Error> error(thrown);
  if (error == nullptr) {
    // It did start after all (a cached stack was reused): let it finish
    // before `probe` goes.
    ASSERT_TRUE(probe.done.Wait(5000));
    GTEST_SKIP() << "pthread_create found a stack without mapping one";
  }
  EXPECT_EQ("pthread_create", error->function);
  EXPECT_EQ("Thread::Open", error->caller);
  EXPECT_EQ(EAGAIN, error->code);
#endif
}

TEST(ThreadCheckTest, ZeroHasNoEffect) {
  errno = EPERM;
  EXPECT_NO_THROW(Thread::check(0, "pthread_create"));
  EXPECT_EQ(EPERM, errno);
}

struct CheckCase {
  int result;
  const char* function;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.function << " " << c.result; }

class ThreadCheckFailureTest : public ::testing::TestWithParam<CheckCase> {};

// A pthread call returns its error instead of setting errno; the Error shows
// that result, whatever errno held before.
TEST_P(ThreadCheckFailureTest, ThrowsSystemCallErrorFromThreadOpen) {
  const CheckCase& c = GetParam();
  errno = EBADF;
  std::unique_ptr<Error> error;
  try {
    Thread::check(c.result, c.function);
  } catch (Error* thrown) {
    error.reset(thrown);
  }
  ASSERT_NE(nullptr, error) << "nothing thrown";
  EXPECT_EQ(1, error->type);
  EXPECT_EQ(c.function, error->function);
  EXPECT_EQ("Thread::Open", error->caller);
  EXPECT_EQ(c.result, error->code);
  EXPECT_EQ(StrError(c.result), error->codeText);
  EXPECT_EQ(
      "Uma função do programa retornou um resultado inesperado.\n"
      "Função que provocou o problema:" +
          std::string(c.function) +
          "\nChamado de:Thread::Open\n"
          "Código de erro:" +
          std::to_string(c.result) + "\nMensagem de erro:" + StrError(c.result) + "\n",
      error->message);
}

INSTANTIATE_TEST_SUITE_P(Results, ThreadCheckFailureTest,
                         ::testing::Values(CheckCase{11, "pthread_create"},
                                           CheckCase{EINVAL, "pthread_attr_setstacksize"},
                                           CheckCase{ENOMEM, "pthread_attr_init"}),
                         [](const ::testing::TestParamInfo<CheckCase>& info) {
                           return std::string(info.param.function) + "_" +
                                  std::to_string(info.param.result);
                         });

TEST(ThreadOpenTest, RunsFunctionDetachedOnTheSmallStack) {
  Probe probe;
  Thread thread;
  thread.Open(Inspect, &probe);
  ASSERT_TRUE(probe.done.Wait(5000)) << "the thread function did not run";
  EXPECT_EQ(&probe, probe.arg);
  EXPECT_NE(static_cast<unsigned long>(syscall(SYS_gettid)), probe.tid);
  EXPECT_TRUE(pthread_equal(thread.id, probe.self)) << "Open did not store the new thread's id";
  ASSERT_EQ(0, probe.getattr);
  EXPECT_EQ(kThreadStackSize, probe.stackSize);
  EXPECT_EQ(PTHREAD_CREATE_DETACHED, probe.detachState);
}

TEST(ThreadOpenTest, EachOpenStartsAThreadOfItsOwn) {
  Probe first;
  Probe second;
  Thread thread;
  thread.Open(Inspect, &first);
  thread.Open(Inspect, &second);
  ASSERT_TRUE(first.done.Wait(5000));
  ASSERT_TRUE(second.done.Wait(5000));
  EXPECT_NE(first.tid, second.tid);
  EXPECT_TRUE(pthread_equal(thread.id, second.self));
}

}  // namespace
