#include "Error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "ErrorAI.h"

namespace {

// The five lines of a system-call Error, built here independently of the
// class so that every byte of the layout is checked.
std::string FiveLines(const std::string& function, const std::string& caller,
                      const std::string& code, const std::string& codeText) {
  return "Uma função do programa retornou um resultado inesperado.\n"
         "Função que provocou o problema:" +
         function +
         "\n"
         "Chamado de:" +
         caller +
         "\n"
         "Código de erro:" +
         code +
         "\n"
         "Mensagem de erro:" +
         codeText + "\n";
}

std::string StrError(int code) {
  char buffer[2048] = {0};
  return strerror_r(code, buffer, sizeof buffer);
}

TEST(ErrorTest, SystemCallErrorComposesFiveLinesForSendFromSocketSave) {
  errno = 32;
  std::unique_ptr<Error> error(new Error(1, "send", "Socket::Save"));
  const std::string expected = std::string(
                                   "Uma função do programa retornou um resultado inesperado.\n"
                                   "Função que provocou o problema:send\n"
                                   "Chamado de:Socket::Save\n"
                                   "Código de erro:32\n"
                                   "Mensagem de erro:") +
                               strerror(32) + "\n";
  EXPECT_EQ(expected, error->message);
  EXPECT_EQ(1, error->type);
  EXPECT_EQ(32, error->code);
}

// The labels are written to the users' events log as UTF-8, whatever the
// encoding of the source file that holds them.
TEST(ErrorTest, LabelsAreUtf8) {
  errno = EPIPE;
  std::unique_ptr<Error> error(new Error(1, "send", "Socket::Save"));
  const std::string& message = error->message;
  EXPECT_EQ(0u, message.find("Uma fun\xC3\xA7\xC3\xA3o do programa retornou um resultado "
                             "inesperado.\nFun\xC3\xA7\xC3\xA3o que provocou o problema:send\n"))
      << message;
  EXPECT_NE(std::string::npos, message.find("\nC\xC3\xB3"
                                            "digo de erro:32\n"))
      << message;
}

struct SystemCallCase {
  int errnoValue;
  const char* function;
  const char* caller;
  const char* codeText;  // Line 4's value as text.
};
void PrintTo(const SystemCallCase& c, std::ostream* os) {
  *os << "errno " << c.errnoValue << " " << c.function << " from " << c.caller;
}

class SystemCallErrorTest : public ::testing::TestWithParam<SystemCallCase> {};

TEST_P(SystemCallErrorTest, TakesErrnoOfTheMomentAndItsText) {
  const SystemCallCase& c = GetParam();
  errno = c.errnoValue;
  std::unique_ptr<Error> error(new Error(1, c.function, c.caller));
  EXPECT_EQ(1, error->type);
  EXPECT_EQ(c.function, error->function);
  EXPECT_EQ(c.caller, error->caller);
  EXPECT_EQ(c.errnoValue, error->code);
  EXPECT_EQ(StrError(c.errnoValue), error->codeText);
  EXPECT_EQ(FiveLines(c.function, c.caller, c.codeText, StrError(c.errnoValue)), error->message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemCallErrorTest,
    ::testing::Values(SystemCallCase{EINTR, "sem_wait", "CEvent::Wait", "4"},
                      SystemCallCase{ETIMEDOUT, "connect", "TCPClient::Open", "110"},
                      // Labels longer than any short-string buffer: copying them must not
                      // disturb the errno that is read afterwards.
                      SystemCallCase{ECONNRESET,
                                     "setsockopt(SO_REUSEADDR) with a rather long label",
                                     "kvlib::network::socket::ConnectionStream::Run", "104"},
                      // A negative number is shown with its sign; the C library has a text
                      // for it too ("Unknown error -5").
                      SystemCallCase{-5, "recv", "Socket::Read", "-5"},
                      SystemCallCase{0, "localtime", "Format", "0"}),
    [](const ::testing::TestParamInfo<SystemCallCase>& info) {
      const int value = info.param.errnoValue;
      return value < 0 ? "ErrnoMinus" + std::to_string(-value) : "Errno" + std::to_string(value);
    });

// The three-argument constructor composes a message only for type 1.
TEST(ErrorTest, SystemCallConstructorWithOtherTypeLeavesMessageEmpty) {
  errno = EPIPE;
  std::unique_ptr<Error> error(new Error(2, "send", "Socket::Save"));
  EXPECT_EQ("", error->message);
}

class MessageErrorTest : public ::testing::TestWithParam<const char*> {};

TEST_P(MessageErrorTest, KeepsTheTextByteForByte) {
  errno = EPIPE;
  std::unique_ptr<Error> error(new Error(GetParam()));
  EXPECT_EQ(2, error->type);
  EXPECT_EQ(std::string(GetParam()), error->message);
  EXPECT_EQ("", error->function);
  EXPECT_EQ("", error->caller);
  EXPECT_EQ("", error->codeText);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MessageErrorTest,
    ::testing::Values(
        "Não foi possível conectar ao servidor informado.Verifique mensagens anteriores neste log.",
        "", "line feed already there\n", "tab\tinside and a trailing space "),
    [](const ::testing::TestParamInfo<const char*>& info) {
      return "Text" + std::to_string(info.index);
    });

class ErrorAITest : public ::testing::TestWithParam<int> {};

// The code is getaddrinfo's result, not errno: errno holds something else
// here and must not show.
TEST_P(ErrorAITest, ShowsTheResolverResultAndItsText) {
  const int result = GetParam();
  errno = EACCES;
  std::unique_ptr<Error> error(new ErrorAI(result, "getaddrinfo", "Socket::Open"));
  EXPECT_EQ(1, error->type);
  EXPECT_EQ(result, error->code);
  EXPECT_EQ(gai_strerror(result), error->codeText);
  EXPECT_EQ(FiveLines("getaddrinfo", "Socket::Open", std::to_string(result), gai_strerror(result)),
            error->message);
}

INSTANTIATE_TEST_SUITE_P(Results, ErrorAITest,
                         ::testing::Values(EAI_NONAME, EAI_AGAIN, EAI_SERVICE, EAI_FAIL),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Minus" + std::to_string(-info.param);
                         });

TEST(ErrorAIFixedTest, NonameIsMinusTwoWithItsResolverText) {
  ASSERT_EQ(-2, EAI_NONAME);
  std::unique_ptr<Error> error(new ErrorAI(-2, "getaddrinfo", "Socket::Open"));
  EXPECT_EQ(FiveLines("getaddrinfo", "Socket::Open", "-2", gai_strerror(-2)), error->message);
  EXPECT_NE(StrError(2), error->codeText);
}

// EAI_SYSTEM says the real cause is in errno: the Error shows that errno and
// its text rather than the resolver's code.
TEST(ErrorAIFixedTest, SystemFailureShowsErrnoOfTheMoment) {
  errno = EMFILE;
  std::unique_ptr<Error> error(new ErrorAI(EAI_SYSTEM, "getaddrinfo", "Socket::Open"));
  EXPECT_EQ(EMFILE, error->code);
  EXPECT_EQ(StrError(EMFILE), error->codeText);
  EXPECT_EQ(FiveLines("getaddrinfo", "Socket::Open", std::to_string(EMFILE), StrError(EMFILE)),
            error->message);
}

TEST(ErrorAIFixedTest, ThrownErrorAIIsCaughtThroughErrorClause) {
  std::unique_ptr<Error> caught;
  try {
    throw new ErrorAI(EAI_NONAME, "getaddrinfo", "Socket::Open");
  } catch (Error* error) {
    caught.reset(error);
  } catch (...) {
    FAIL() << "an ErrorAI* escaped the Error* clause";
  }
  ASSERT_NE(nullptr, caught);
  EXPECT_NE(nullptr, dynamic_cast<ErrorAI*>(caught.get()));
  EXPECT_EQ(EAI_NONAME, caught->code);
  // Deleted through Error* by unique_ptr<Error>; the sanitizer builds check
  // that this destroys the object soundly.
}

}  // namespace
