// The request queue between the agent's threads and the sender thread.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "AgentCore.h"
#include "SimServer.h"

namespace {

using Args = ClientJobRegisterer::Args;

std::unique_ptr<Args> Take(AppBase& app) { return std::unique_ptr<Args>(app.requests.Pop()); }

TEST(RequestQueueTest, RecordsCarryTheirKindAndTextInQueueOrder) {
  AgentCore core;
  AppBase& app = *core.app;
  CEvent event;
  long jobId = 5;
  short status = 6;
  CString message("unchanged");
  CString live(HookRequest("f1\tf2"));
  CString bare("ACC\n");  // only the command and the terminator

  app.Register();
  app.deleteServerJob("DEL\tj1\tuser\n");
  // No sender runs: a zero limit gives up at once, the record stays queued.
  EXPECT_TRUE(app.AddClientJob(event, 0, live, jobId, status, message, false));
  EXPECT_TRUE(app.AddClientJob(event, 0, bare, jobId, status, message, true));
  EXPECT_EQ(5, jobId);
  EXPECT_EQ(6, status);
  EXPECT_EQ("unchanged", message);

  std::unique_ptr<Args> reg = Take(app);
  ASSERT_NE(nullptr, reg);
  EXPECT_EQ(0, reg->kind);
  EXPECT_EQ(nullptr, reg->event);
  EXPECT_EQ("", reg->text);
  std::unique_ptr<Args> del = Take(app);
  ASSERT_NE(nullptr, del);
  EXPECT_EQ(2, del->kind);
  EXPECT_EQ("DEL\tj1\tuser\n", del->text);
  std::unique_ptr<Args> job = Take(app);
  ASSERT_NE(nullptr, job);
  EXPECT_EQ(1, job->kind);
  EXPECT_EQ(&event, job->event);
  EXPECT_EQ("f1\tf2\t0", job->text);
  EXPECT_EQ(Args::kAbandoned, job->state.load()) << "given up before the sender took it";
  std::unique_ptr<Args> empty = Take(app);
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ("\t1", empty->text) << "an empty field, then the offline flag";
  EXPECT_EQ(nullptr, Take(app));
}

// Offline, a deletion is not queued for the sender: it is kept in the jobs
// file for the server (Offline_test has the rest).
TEST(RequestQueueTest, DeletionWhileOfflineIsNotQueued) {
  AgentCore core;
  core.app->SetOnline(false);
  core.app->deleteServerJob("DEL\tj1\n");
  EXPECT_EQ(nullptr, core.app->requests.Pop());
}

TEST(RequestQueueTest, AnswerInTimeFillsTheOutputs) {
  SimServer server(7000, {"--message", "Ok", "--first-job-id", "57"});
  AgentCore core;
  core.StartSender();
  CEvent event;
  long jobId = 0;
  short status = 9;
  CString message;
  CString request(HookRequest("a\tb"));
  EXPECT_FALSE(core.app->AddClientJob(event, 10000, request, jobId, status, message, false));
  EXPECT_EQ(0, status);
  EXPECT_EQ(57, jobId);
  EXPECT_EQ("Ok", message);
  EXPECT_EQ("REG\t4\tws01\nACC\t1\ta\tb\t0\n", server.Record());
}

TEST(RequestQueueTest, ALateAnswerNeverEndsTheSameThreadsNextWait) {
  // The first job's answer comes after its caller gave up (at 1 s); the
  // same event then serves the next job, which must get its own answer.
  SimServer server(7000, {"--delay", "ACC@1=2500"});
  AgentCore core;
  core.StartSender();
  CEvent event;
  long jobId = 0;
  short status = 0;
  CString message;
  CString first(HookRequest("first"));
  CString second(HookRequest("second"));
  EXPECT_TRUE(core.app->AddClientJob(event, 1000, first, jobId, status, message, false));
  EXPECT_EQ(0, jobId);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(core.app->AddClientJob(event, 10000, second, jobId, status, message, false));
  EXPECT_EQ(2, jobId) << "the second job's own answer";
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "it waited for the first exchange to finish";
  EXPECT_NE(std::string::npos, server.Record().find("ACC\t1\tfirst\t0\n"))
      << "a job already on the wire when its caller gave up is still carried out";
}

TEST(RequestQueueTest, AJobWhoseCallerGaveUpBeforeItWasSentIsNeverSent) {
  // The sender is held up by a slow first job; the second caller gives up
  // while its job still waits in the queue.
  SimServer server(7000, {"--delay", "ACC@1=2500"});
  AgentCore core;
  core.StartSender();
  CEvent slowEvent;
  CEvent event;
  long jobId = 0;
  short status = 0;
  CString message;
  CString slow(HookRequest("slow"));
  CString late(HookRequest("late"));

  struct Slow {
    AppBase* app;
    CEvent* event;
    CString* request;
    CEvent done;
  } slowJob{core.app, &slowEvent, &slow, {}};
  Thread().Open(
      [](void* p) -> void* {
        Slow* job = static_cast<Slow*>(p);
        long id = 0;
        short st = 0;
        CString text;
        job->app->AddClientJob(*job->event, CEvent::kInfinite, *job->request, id, st, text, false);
        job->done.Set();
        return nullptr;
      },
      &slowJob);
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\tslow\t0\n"));
  EXPECT_TRUE(core.app->AddClientJob(event, 1000, late, jobId, status, message, false));
  ASSERT_TRUE(slowJob.done.Wait(10000));
  // A deletion behind it shows when the sender has dealt with the late job.
  core.app->deleteServerJob("DEL\tafter\n");
  ASSERT_TRUE(server.WaitForRecord("DEL\tafter\n"));
  EXPECT_EQ(std::string::npos, server.Record().find("late")) << server.Record();
}

}  // namespace
