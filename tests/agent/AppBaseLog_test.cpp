// AppBase's events-log entry point: entries and trace lines from many
// threads, and a log that cannot be opened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "AppBase.h"
#include "CEvent.h"
#include "TempDir.h"
#include "Thread.h"

namespace {

AppBase::TypeClient kClient = static_cast<AppBase::TypeClient>(4);

size_t Count(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

struct Writer {
  AppBase* app;
  int id;
  pthread_barrier_t* start;
  CEvent* done;
};

void* WriteMany(void* arg) {
  Writer* writer = static_cast<Writer*>(arg);
  pthread_barrier_wait(writer->start);
  for (int i = 0; i < 300; ++i) {
    const std::string text = "writer" + std::to_string(writer->id) + " line" + std::to_string(i) +
                             " " + std::string(40, 'a' + writer->id);
    if (writer->id % 2 == 0) {
      writer->app->Trace(("kolvane:trace:" + text).c_str());
    } else {
      CString entry("entry:" + text);
      writer->app->Log(entry);
    }
  }
  writer->done->Set();
  return nullptr;
}

TEST(AppBaseLogTest, LinesFromManyThreadsNeverInterleaveAcrossRotations) {
  TempDir dir;
  AppBase app(kClient, "test", "", "", "");
  app.eventLogPath = dir / "events.log";
  app.errorLog.maxBytes = 64 * 1024;  // several rotations along the way

  constexpr int kWriters = 4;
  pthread_barrier_t start;
  pthread_barrier_init(&start, nullptr, kWriters + 1);
  CEvent done;
  std::vector<Writer> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(Writer{&app, i, &start, &done});
  for (Writer& writer : writers) Thread().Open(&WriteMany, &writer);
  pthread_barrier_wait(&start);
  // The writers are detached: each signals when it is through.
  for (int i = 0; i < kWriters; ++i) ASSERT_TRUE(done.Wait(60000)) << "writer stuck";
  pthread_barrier_destroy(&start);

  const std::regex trace("kolvane:trace:writer[02] line\\d+ (a{40}|c{40})");
  const std::regex entry("\\d{4}-\\d\\d-\\d\\d \\(\\d\\d:\\d\\d:\\d\\d\\)\tentry:writer[13] line\\d+ "
                         "(b{40}|d{40})");
  size_t lines = 0;
  for (int n = 0; n <= 9; ++n) {
    std::istringstream in(ReadFile(dir / ("events_" + std::to_string(n) + ".log")));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_TRUE(std::regex_match(line, trace) || std::regex_match(line, entry))
          << "generation " << n << ": " << line;
    }
  }
  EXPECT_GT(lines, 0u);
}

// Captures what reaches descriptor 2 while it lives.
class StandardErrorCapture {
 public:
  StandardErrorCapture() : saved(dup(2)) {
    fflush(stderr);
    file = tmpfile();
    dup2(fileno(file), 2);
  }
  ~StandardErrorCapture() {
    Restore();
    fclose(file);
  }
  std::string Text() {
    Restore();
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  void Restore() {
    if (saved < 0) return;
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    saved = -1;
  }
  int saved;
  FILE* file;
};

TEST(AppBaseLogTest, ALogThatCannotBeOpenedReportsOnceToTheOriginalStandardError) {
  TempDir dir;
  AppBase app(kClient, "test", "", "", "");
  app.eventLogPath = dir / "missing/events.log";
  StandardErrorCapture capture;
  app.OnError("the entry that could not be logged");  // returns: no endless round
  const std::string shown = capture.Text();
  EXPECT_EQ(1u, Count(shown, "the entry that could not be logged\n")) << shown;
  EXPECT_EQ(1u, Count(shown, "Função que provocou o problema:file.open\n")) << shown;
  EXPECT_FALSE(app.errorLog.IsOpen());
}

TEST(AppBaseLogTest, LogOpensTheLogWhenNeededAndWritesTheEntry) {
  TempDir dir;
  AppBase app(kClient, "test", "", "", "");
  app.eventLogPath = dir / "events.log";
  app.OnError("first");
  Error* error = nullptr;
  errno = EACCES;
  error = new Error(1, "open", "Somewhere");
  app.OnError(error);  // takes ownership; ASan would see a leak or a double free
  const std::string content = ReadFile(dir / "events_0.log");
  EXPECT_NE(std::string::npos, content.find("\tfirst\n"));
  EXPECT_NE(std::string::npos,
            content.find("\tUma função do programa retornou um resultado inesperado.\nFunção que "
                         "provocou o problema:open\nChamado de:Somewhere\n"));
}

// Entries while the descriptor table is full (a flood of connections): the
// rotation they are due for cannot open its new generation, so none of the
// old ones may go; the entries and one report of the failure are kept.
TEST(AppBaseLogTest, EntriesWhileNoFileCanBeOpenedKeepTheOldGenerations) {
  TempDir dir;
  for (int n = 0; n <= 9; ++n)
    WriteFile(dir / ("events_" + std::to_string(n) + ".log"), "old " + std::to_string(n) + "\n");
  AppBase app(kClient, "test", "", "", "");
  app.eventLogPath = dir / "events.log";
  app.OnError("opens the log");
  app.errorLog.lineCount = ErrorLog::kEntriesPerGeneration;

  StandardErrorCapture capture;  // made first: it needs descriptors
  // UndefinedBehaviorSanitizer checks an object's type the first time
  // through a pipe of its own, which a full table refuses: it meets the
  // Error type here first.
  delete new Error(1, "warm-up", "warm-up");
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(lowest);
  struct rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(lowest);
  setrlimit(RLIMIT_NOFILE, &full);
  for (int i = 0; i < 5; ++i) app.OnError(("entry " + std::to_string(i)).c_str());
  setrlimit(RLIMIT_NOFILE, &saved);

  for (int n = 1; n <= 9; ++n)
    EXPECT_EQ("old " + std::to_string(n - 1) + "\n",
              ReadFile(dir / ("events_" + std::to_string(n) + ".log")))
        << "generation " << n;
  const std::string current = ReadFile(dir / "events_0.log");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(1u, Count(current, "\tentry " + std::to_string(i) + "\n")) << current;
  EXPECT_EQ(1u, Count(current, "Função que provocou o problema:file.open\n")) << current;
  EXPECT_EQ(1u, Count(current, "Código de erro:24\n")) << current;
  EXPECT_EQ("", capture.Text()) << "nothing had to fall back to standard error";
}

}  // namespace
