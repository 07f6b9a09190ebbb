/*
 * Runs the command-line parser over a table of argument lists, checking for each either the
 * resulting version flag or the exact message of the Error it throws. Each case gets a fresh
 * parser, so no flag carries over.
 */
#include "CmdLine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Error.h"

namespace {

struct Case {
  std::vector<std::string> args;
  bool version;            // showVersion afterwards (when nothing was thrown)
  const char* rejectedAs;  // the message Error expected, or nullptr
};

class CmdLineTest : public testing::TestWithParam<Case> {};

TEST_P(CmdLineTest, AcceptsOnlyVersionRequests) {
  const Case& c = GetParam();
  std::vector<std::string> words{"kolvaneclient"};
  words.insert(words.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of words, so words must not grow from here on. An empty
  // argument still yields a valid pointer, to its terminator.
  for (std::string& word : words) argv.push_back(&word[0]);
  // The terminating null is not counted in argc: for {"-v"} argc is 2 and argv holds three
  // pointers.
  argv.push_back(nullptr);

  CmdLine cmdLine;
  std::unique_ptr<Error> error;
  try {
    cmdLine.Open(static_cast<int>(words.size()), argv.data());
  } catch (Error* thrown) {
    // The Error arrives as a heap pointer; the unique_ptr frees it even when an ASSERT returns
    // early.
    error.reset(thrown);
  }
  if (c.rejectedAs == nullptr) {
    // The streamed message is evaluated only on failure, when error is not null.
    ASSERT_EQ(nullptr, error) << error->message;
    EXPECT_EQ(c.version, cmdLine.showVersion);
  } else {
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(2, error->type);
    EXPECT_EQ(c.rejectedAs, error->message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CmdLineTest,
    testing::Values(Case{{}, false, nullptr}, Case{{"-v"}, true, nullptr},
                    Case{{"-version"}, true, nullptr}, Case{{"-vx"}, true, nullptr},
                    Case{{"-v", "-v"}, true, nullptr},
                    Case{{"-"}, false, "Parâmetro inválido: -"},
                    Case{{"v"}, false, "Parâmetro inválido: v"},
                    Case{{"--v"}, false, "Parâmetro inválido: --v"},
                    Case{{"-V"}, false, "Parâmetro inválido: -V"},
                    Case{{""}, false, "Parâmetro inválido: "},
                    // The first rejected argument is the one named; a version
                    // request before it does not save it.
                    Case{{"-v", "start"}, false, "Parâmetro inválido: start"},
                    Case{{"-x", "-y"}, false, "Parâmetro inválido: -x"}));

}  // namespace
