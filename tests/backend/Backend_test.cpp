// The kolvane program as CUPS starts it, outside CUPS: discovery, usage, and
// device URIs that stop the queue; and whose rights the real backend gets.
#include "Backend.h"

#include <cups/backend.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TempDir.h"

namespace {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the real kolvane with `args` and DEVICE_URI `uri` (none when empty),
// CUPS_SERVERBIN `serverBin`.
Ran RunKolvane(const std::vector<std::string>& args, const std::string& uri,
        const std::string& serverBin) {
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (uri.empty())
      unsetenv("DEVICE_URI");
    else
      setenv("DEVICE_URI", uri.c_str(), 1);
    setenv("CUPS_SERVERBIN", serverBin.c_str(), 1);
    std::vector<std::string> words{KV_BACKEND_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Ran ran;
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.out = ReadFile(dir / "out");
  ran.err = ReadFile(dir / "err");
  return ran;
}

TEST(BackendTest, WithoutArgumentsItPrintsOneDiscoveryLine) {
  const Ran ran = RunKolvane({}, "", "/nonexistent");
  EXPECT_EQ(CUPS_BACKEND_OK, ran.status);
  EXPECT_EQ(0u, ran.out.find("network kolvane \"Unknown\" \""));
  EXPECT_EQ(1, std::count(ran.out.begin(), ran.out.end(), '\n')) << ran.out;
}

TEST(BackendTest, WrongArgumentCountsFailWithUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"1"}, std::vector<std::string>{"1", "u", "t", "1"},
        std::vector<std::string>{"1", "u", "t", "1", "", "f", "extra"}}) {
    const Ran ran = RunKolvane(args, "kolvane:socket://x", "/nonexistent");
    EXPECT_EQ(CUPS_BACKEND_FAILED, ran.status) << args.size();
    EXPECT_NE(std::string::npos, ran.err.find("Uso:")) << ran.err;
  }
}

TEST(BackendTest, ADeviceUriWithoutARunnablePrinterStopsTheQueueWithAnErrorLine) {
  TempDir serverBin;
  const std::string uris[] = {"kolvane:", "kolvane:socket", "kolvane:nosuch://x",
                              "kolvane:../x://y", "socket://x"};
  for (const std::string& uri : uris) {
    const Ran ran = RunKolvane({"1", "alice", "t", "1", ""}, uri, serverBin.path());
    EXPECT_EQ(CUPS_BACKEND_STOP, ran.status) << uri;
    EXPECT_EQ(0u, ran.err.find("ERROR: ")) << uri << ": " << ran.err;
    EXPECT_EQ(1, std::count(ran.err.begin(), ran.err.end(), '\n')) << ran.err;
  }
}

TEST(BackendTest, TheRealBackendRunsAsRootOnlyWhenOthersMayNotExecuteIt) {
  struct Case {
    unsigned mode;
    bool root;
  };
  const Case cases[] = {{0700, true},  {0500, true},  {0744, true},  {0754, true},
                        {0755, false}, {0751, false}, {0711, false}, {0705, false}};
  for (const Case& c : cases) EXPECT_EQ(c.root, Backend::RunsAsRoot(c.mode)) << std::oct << c.mode;
}

}  // namespace
