// The online state, the offline jobs file and its replay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AgentCore.h"
#include "SimServer.h"
#include "TestHooks.h"

namespace {

// A jobs file as the agent writes it, from (sent, text) pairs.
void WriteJobs(const std::string& path, const std::vector<std::pair<int, std::string>>& records) {
  std::string bytes;
  for (const auto& record : records) {
    std::string one(2049, '\0');
    one[0] = static_cast<char>(record.first);
    memcpy(&one[1], record.second.data(), record.second.size());
    bytes += one;
  }
  WriteFile(path, bytes);
}

// A hook's deletion while offline. Of a stored job: that record is marked
// taken and never replayed (the server never hears of the job). Of a job the
// server may have (accounted before the agent went offline): the deletion
// waits in the jobs file, in order behind the jobs stored before it, and
// goes to the server in its place. Older readers pass over it as taken.
TEST(OfflineTest, ADeletionWhileOfflineMarksItsStoredJobOrWaitsInOrderForTheServer) {
  AgentCore core;
  // The run is started by hand once everything is in the file.
  core.app->offlineState.startRun = [](void* (*)(void*), void*) {};
  core.app->SetOnline(false);
  long id = 0;
  CString first(HookRequest("11\talice\tlp0\t2\t1\tws01\tdoc")),
      second(HookRequest("12\tcarol\tlp0\t1\t1\tws01\tmemo"));
  core.app->SaveJob(first, id);
  core.app->SaveJob(second, id);
  core.app->deleteServerJob("DEL\t11\talice\tlp0\tws01\n");
  core.app->deleteServerJob("DEL\t5\tbob\tlp0\tws01\n");
  EXPECT_EQ(nullptr, core.app->requests.Pop()) << "nothing is sent while offline";
  const std::string jobs = ReadFile(core.JobsPath());
  ASSERT_EQ(3u * 2049u, jobs.size()) << "the matched deletion adds no record";
  EXPECT_EQ(1, jobs[0]) << "the withdrawn job is marked taken";
  EXPECT_EQ(0, jobs[2049]);
  EXPECT_EQ(1, jobs[2 * 2049]) << "a withdrawal reads as taken to older readers";
  EXPECT_EQ("DEL\t5\tbob\tlp0\tws01\n", jobs.substr(2 * 2049 + 1, 19));

  SimServer server;
  core.StartSender();
  OfflineState::StartThread(&OfflineState::Run, &core.app->offlineState);
  ASSERT_TRUE(core.WaitForDrain());
  // A deletion has no answer: the server's process may write it down after
  // the agent is done with it.
  ASSERT_TRUE(server.WaitForRecord("DEL\t5\tbob\tlp0\tws01\n")) << server.Record();
  EXPECT_EQ(
      "REG\t4\tws01\nACC\t1\t12\tcarol\tlp0\t1\t1\tws01\tmemo\t1\n"
      "DEL\t5\tbob\tlp0\tws01\n",
      server.Record());
  const std::string log = core.EventsLog();
  EXPECT_NE(std::string::npos,
            log.find("\tTrabalho 11 retirado enquanto offline: o registro guardado foi marcado "
                     "como processado e não será reenviado.\n"));
  EXPECT_NE(std::string::npos, log.find("\tRetirada do trabalho 5 guardada no arquivo offline: "
                                        "será enviada ao servidor na sincronização.\n"));
}

// A deletion of the job a run is replaying this moment cannot unsend it: the
// server may be taking it. It waits behind it and withdraws it once taken.
TEST(OfflineTest, ADeletionOfTheJobBeingReplayedFollowsIt) {
  AgentCore core;
  const std::string latch = core.dir / "answer";
  ASSERT_EQ(0, mkfifo(latch.c_str(), 0600));
  SimServer server(7000, {"--await-fifo", "ACC@1=" + latch});
  WriteJobs(core.JobsPath(), {{0, HookRequest("11\talice\tlp0\t2\t1\tws01\tdoc")}});
  core.app->CheckOffline();
  core.StartSender();
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\t11\talice"));
  core.app->deleteServerJob("DEL\t11\talice\tlp0\tws01\n");
  const int answer = open(latch.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(answer, 0);
  ASSERT_EQ(1, write(answer, "x", 1));
  ASSERT_TRUE(core.WaitForDrain());
  close(answer);
  ASSERT_TRUE(server.WaitForRecord("DEL\t11\talice\tlp0\tws01\n")) << server.Record();
  EXPECT_EQ(
      "REG\t4\tws01\nACC\t1\t11\talice\tlp0\t2\t1\tws01\tdoc\t1\n"
      "DEL\t11\talice\tlp0\tws01\n",
      server.Record());
}

TEST(OfflineTest, LeftOverJobsAreReplayedAtOnceInFileOrderThenTheFileGoes) {
  SimServer server;
  AgentCore core;
  core.app->syncRetryInterval = 60000;  // a first pause would fail the test
  WriteJobs(core.JobsPath(), {{0, HookRequest("one")}, {1, HookRequest("sent")},
                              {0, HookRequest("two\tx")}, {0, HookRequest("three")}});
  core.app->Register();
  core.app->CheckOffline();
  EXPECT_FALSE(core.app->offlineState.Online());
  core.StartSender();
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_EQ("REG\t4\tws01\nACC\t1\tone\t1\nACC\t1\ttwo\tx\t1\nACC\t1\tthree\t1\n",
            server.Record());
}

TEST(OfflineTest, WithoutAJobsFileTheAgentStaysOnline) {
  AgentCore core;
  core.app->CheckOffline();
  EXPECT_TRUE(core.app->offlineState.Online());
  EXPECT_EQ(0u, testhooks::CountTraceLinesEndingWith(":AppBase:replaying offline jobs..."));
}

TEST(OfflineTest, AFileOfSentRecordsIsDeletedAndTheAgentGoesOnline) {
  AgentCore core;
  WriteJobs(core.JobsPath(), {{1, HookRequest("a")}, {1, HookRequest("b")}});
  core.app->CheckOffline();
  ASSERT_TRUE(core.WaitForDrain());
}

TEST(OfflineTest, TwoChangesToOfflineStartOneRun) {
  AgentCore core;
  core.app->syncRetryInterval = 60000;
  core.app->SetOnline(false);
  core.app->SetOnline(false);
  core.app->SetOnline(true);   // only a drain sets it online; here: back online
  core.app->SetOnline(true);   // already online: nothing
  EXPECT_EQ(1u, testhooks::CountTraceLinesEndingWith(":AppBase:replaying offline jobs..."));
}

TEST(OfflineTest, StatusThreeRetriesTheSameRecordWhileNewJobsQueueBehindIt) {
  SimServer server(7000, {"--status", "ACC@1-2=3"});
  AgentCore core;  // pauses of 1 s
  WriteJobs(core.JobsPath(), {{0, HookRequest("first")}});
  core.app->CheckOffline();
  core.StartSender();
  ASSERT_TRUE(server.WaitForRecord("ACC\t1\tfirst\t1\n"));
  long jobId = 0;
  CString later(HookRequest("later"));
  core.app->SaveJob(later, jobId);  // stored behind the record being replayed
  EXPECT_EQ(-1, jobId);
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_EQ("REG\t4\tws01\nACC\t1\tfirst\t1\nACC\t1\tfirst\t1\nACC\t1\tfirst\t1\nACC\t1\tlater\t1\n",
            server.Record());
}

TEST(OfflineTest, ADamagedShortRecordIsReportedAndPassedOver) {
  SimServer server;
  AgentCore core;
  WriteJobs(core.JobsPath(), {{0, "AC"}, {0, HookRequest("good")}});
  core.app->CheckOffline();
  core.StartSender();
  ASSERT_TRUE(core.WaitForDrain());
  EXPECT_NE(std::string::npos, server.Record().find("ACC\t1\tgood\t1\n"));
  EXPECT_NE(std::string::npos,
            core.EventsLog().find("\tRegistro inválido ignorado no arquivo offline de jobs: \"AC\"\n"))
      << core.EventsLog();
}

TEST(OfflineTest, ReadJobStillStopsAtACorruptRecordWithTheFormatMessage) {
  // The forwarder keeps JobLog's strict read; the run itself keeps damaged
  // records aside (OfflineState_test).
  AgentCore core;
  WriteJobs(core.JobsPath(), {{0, HookRequest("before")}, {2, HookRequest("bad")}});
  JobLog::Record record;
  ASSERT_TRUE(core.app->ReadJob(record));
  EXPECT_EQ(HookRequest("before"), JobLog::Text(record));
  try {
    core.app->ReadJob(record);
    FAIL() << "no Error";
  } catch (Error* thrown) {
    std::unique_ptr<Error> error(thrown);
    EXPECT_EQ("Formato de registro não reconhecido no arquivo offline de jobs.", error->message);
  }
  EXPECT_TRUE(FileExists(core.JobsPath()));
}

TEST(OfflineTest, SaveJobStoresUpTo2047BytesAndRefusesMore) {
  AgentCore core;
  const std::string head = "ACC\t";
  CString fits(head + std::string(2047 - head.size() - 1, 'x') + "\n");
  CString tooLong(head + std::string(2048 - head.size() - 1, 'x') + "\n");
  long jobId = 0;
  core.app->SaveJob(fits, jobId);
  EXPECT_EQ(-1, jobId);
  jobId = 7;
  try {
    core.app->SaveJob(tooLong, jobId);
    FAIL() << "no Error";
  } catch (Error* thrown) {
    std::unique_ptr<Error> error(thrown);
    EXPECT_EQ("Foi recebida uma mensagem maior do que o esperado e não pôde ser arquivada.",
              error->message);
  }
  EXPECT_EQ(7, jobId);
  struct stat status;
  ASSERT_EQ(0, stat(core.JobsPath().c_str(), &status));
  EXPECT_EQ(2049, status.st_size) << "only the first job is stored";
  EXPECT_EQ(0600u, status.st_mode & 07777);
}

}  // namespace
