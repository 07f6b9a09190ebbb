// The whole system against its own accounting server: documents printed with
// lp through a private cupsd and the real backend, the real agent asking a
// real kolvaneserver, on each of the server's store engines (a SQLite file, a
// private PostgreSQL cluster). What a job should cost comes from the document
// made for it and the options it was printed with; what it did cost is read
// back from the server's database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CupsSandbox.h"
#include "Documents.h"
#include "PgCluster.h"
#include "ServerProcess.h"
#include "StorageFactory.h"
#include "TempDir.h"

using kvserver::Charge;

namespace {

const int kProcessing = 5, kCanceled = 7, kCompleted = 9;

struct Engine {
  const char* name;
  bool postgres;
};

std::ostream& operator<<(std::ostream& out, const Engine& engine) { return out << engine.name; }

std::string HostName() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

class SystemE2eTest : public testing::TestWithParam<Engine> {
 protected:
  // cupsd, then the server on the agent's default port with the engine's
  // database, then the agent. The server's files sit in the folder the
  // sandbox watches, so its events log wakes the waits.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cups.StartCups());
    if (GetParam().postgres) {
      pg = std::make_unique<PgCluster>();
      pg->CreateDatabase("kolvane");
      database = pg->ConnectionString("kolvane");
    } else {
      database = cups.dir() / "log/accounting.db";
    }
    server = std::make_unique<ServerProcess>(cups.dir() / "log",
                                             "port = 7000\ndatabase = " + database + "\n");
    ASSERT_TRUE(server->Start()) << ReadFile(server->log());
    store = kvserver::StorageFactory::Open(database);
    ASSERT_NO_FATAL_FAILURE(cups.StartAgent());
  }

  void AddQueue(const std::string& name, const std::string& uri) {
    cups.Command({"lpadmin", "-p", name, "-E", "-v", uri});
  }

  // Prints `file` as `user`; returns CUPS's job id.
  int Print(const std::string& user, const std::string& queue, const std::string& file,
            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"lp", "-U", user, "-d", queue, "-t", user + "'s document"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    const int id = CupsSandbox::JobIdFrom(cups.Command(args));
    EXPECT_GT(id, 0);
    return id;
  }

  std::string Adm(const std::vector<std::string>& words) {
    std::vector<std::string> args{KV_ADM_BIN, "--database", database};
    args.insert(args.end(), words.begin(), words.end());
    return cups.Command(args);
  }

  // The rows the server holds for print job `id`.
  std::vector<Charge> ChargesOf(const std::string& id) {
    std::vector<Charge> found;
    for (const Charge& charge : store->Charges(0, INT64_MAX))
      if (charge.printJobId == id) found.push_back(charge);
    return found;
  }
  std::vector<Charge> ChargesOf(int id) { return ChargesOf(std::to_string(id)); }

  std::string Dump(int id) {
    const CupsSandbox::Job job = cups.GetJob(id);
    std::ostringstream text;
    text << "job " << id << " state " << job.state << " message \"" << job.message << "\"\n";
    for (const Charge& c : store->Charges(0, INT64_MAX))
      text << "charge " << c.id << " job " << c.printJobId << " " << c.user << " " << c.pages << "x"
           << c.copies << " charged " << c.charged << " status " << c.status
           << (c.offline ? " offline" : "") << (c.withdrawn ? " withdrawn" : "") << "\n";
    return text.str() + "agent:\n" + cups.AgentFile("events_0.log");
  }

  // "jobs,pages" of `user`'s row in kolvaneadm's csv report
  // (user,day,jobs,pages,amount), or "" when it has none.
  static std::string ReportJobsAndPages(const std::string& csv, const std::string& user) {
    std::istringstream lines(csv);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, user.size() + 1, user + ",") != 0) continue;
      const size_t jobs = line.find(',', user.size() + 1) + 1;
      const size_t amount = line.rfind(',');
      return line.substr(jobs, amount - jobs);
    }
    return "";
  }

  std::string DeviceCopy(int id) { return cups.DeviceDir() + "/job-" + std::to_string(id) + "-1"; }

  CupsSandbox cups;
  // After the sandbox: stopped before the sandbox ends what is left.
  std::unique_ptr<PgCluster> pg;
  std::string database;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<kvserver::Storage> store;
};

TEST_P(SystemE2eTest, JobsAreChargedRefusedOverQuotaAndGivenBackWhenCancelled) {
  AddQueue("desk", "kolvane:kvtestdevice:" + cups.DeviceDir());
  // A printer that takes the connection and never reads: a job stays
  // printing, already accounted, until it is cancelled.
  cups.StartPrinter(/*stall=*/true);
  AddQueue("stuck", "kolvane:socket://127.0.0.1:9100");
  Adm({"user", "quota", "bob", "4"});
  const std::string report = cups.dir() / "report.pdf", slides = cups.dir() / "slides.pdf",
                    notes = cups.dir() / "notes.pdf";
  documents::MakePdf(report, 3);
  documents::MakePdf(slides, 5);
  documents::MakePostScript(notes, 2);

  // Charged: 3 pages, 2 copies.
  const int charged = Print("alice", "desk", report, {"-n", "2"});
  ASSERT_TRUE(cups.WaitForJobState(charged, kCompleted)) << Dump(charged);
  EXPECT_EQ(ReadFile(report), ReadFile(DeviceCopy(charged)));
  std::vector<Charge> rows = ChargesOf(charged);
  ASSERT_EQ(1u, rows.size()) << Dump(charged);
  EXPECT_EQ("alice", rows[0].user);
  EXPECT_EQ("desk", rows[0].printer);
  EXPECT_EQ(3, rows[0].pages);
  EXPECT_EQ(2, rows[0].copies);
  EXPECT_EQ(3 * 2, rows[0].charged);
  EXPECT_EQ(0, rows[0].status);
  EXPECT_FALSE(rows[0].offline);
  EXPECT_EQ(3 * 2, store->PagesUsed("alice", 0));
  // The administrator's report says the same: one job, its pages.
  const std::string csv = Adm({"report", "user", "--format", "csv"});
  EXPECT_EQ("1," + std::to_string(3 * 2), ReportJobsAndPages(csv, "alice")) << csv;

  // Refused: 5 pages past a quota of 4. CUPS cancels the job with the
  // server's own words, and nothing reaches the printer.
  const int refused = Print("bob", "desk", slides);
  ASSERT_TRUE(cups.WaitForJobState(refused, kCanceled)) << Dump(refused);
  rows = ChargesOf(refused);
  ASSERT_EQ(1u, rows.size()) << Dump(refused);
  EXPECT_NE(0, rows[0].status);
  EXPECT_EQ(0, rows[0].charged);
  EXPECT_NE(std::string::npos, rows[0].message.find("5")) << rows[0].message;
  EXPECT_EQ(rows[0].message, cups.GetJob(refused).message);
  EXPECT_NE(std::string::npos,
            cups.CupsLog().find("[Job " + std::to_string(refused) + "] " + rows[0].message));
  EXPECT_FALSE(FileExists(DeviceCopy(refused)));
  EXPECT_EQ(0, store->PagesUsed("bob", 0));

  // Withdrawn: charged when it started printing, given back when cancelled.
  const int withdrawn = Print("carol", "stuck", notes);
  ASSERT_TRUE(cups.WaitFor([&] {
    return FileExists(cups.dir() / "printer/conn-1") && cups.GetJob(withdrawn).state == kProcessing;
  })) << Dump(withdrawn);
  rows = ChargesOf(withdrawn);
  ASSERT_EQ(1u, rows.size()) << Dump(withdrawn);
  EXPECT_EQ(2, rows[0].charged);
  EXPECT_EQ(2, store->PagesUsed("carol", 0));
  cups.Command({"cancel", std::to_string(withdrawn)});
  ASSERT_TRUE(cups.WaitForJobState(withdrawn, kCanceled)) << Dump(withdrawn);
  ASSERT_TRUE(cups.WaitFor([&] {
    rows = ChargesOf(withdrawn);
    return rows.size() == 1 && rows[0].withdrawn;
  })) << Dump(withdrawn);
  EXPECT_EQ(0, store->PagesUsed("carol", 0));
  // alice's charge is untouched by the others.
  EXPECT_EQ(3 * 2, store->PagesUsed("alice", 0));
}

TEST_P(SystemE2eTest, AJobPrintedWhileTheServerIsDownIsChargedOnceEvenWhenDeliveredTwice) {
  AddQueue("desk", "kolvane:kvtestdevice:" + cups.DeviceDir());
  const std::string notes = cups.dir() / "notes.pdf";
  documents::MakePdf(notes, 2);
  ASSERT_EQ(0, server->Stop(SIGTERM));

  // The job prints; the agent keeps it to send later.
  const int id = Print("carol", "desk", notes, {"-n", "3"});
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted)) << Dump(id);
  EXPECT_EQ(ReadFile(notes), ReadFile(DeviceCopy(id)));
  ASSERT_TRUE(cups.WaitFor([] { return FileExists("/var/log/kolvane/jobs.log"); }));
  const std::string kept = cups.AgentFile("jobs.log");

  // The server back, an agent that finds kept jobs sends them at once.
  ASSERT_TRUE(server->Start()) << ReadFile(server->log());
  cups.StopAgent();
  ASSERT_NO_FATAL_FAILURE(cups.StartAgent());
  ASSERT_TRUE(cups.WaitFor([] { return !FileExists("/var/log/kolvane/jobs.log"); })) << Dump(id);
  std::vector<Charge> rows = ChargesOf(id);
  ASSERT_EQ(1u, rows.size()) << Dump(id);
  EXPECT_TRUE(rows[0].offline);
  EXPECT_EQ(2 * 3, rows[0].charged);
  EXPECT_EQ(2 * 3, store->PagesUsed("carol", 0));

  // The same job delivered again, as an agent that stopped before it
  // noted the first delivery would send it: the server knows it.
  cups.StopAgent();
  WriteFile("/var/log/kolvane/jobs.log", kept);
  ASSERT_NO_FATAL_FAILURE(cups.StartAgent());
  ASSERT_TRUE(cups.WaitFor([] { return !FileExists("/var/log/kolvane/jobs.log"); })) << Dump(id);
  // It was sent again (this run of the agent's log), and is still one row.
  EXPECT_NE(std::string::npos, cups.AgentFile("events_0.log")
                                   .find("\t" + std::to_string(id) + "\tcarol\tdesk\t2\t3\t"))
      << Dump(id);
  EXPECT_EQ(1u, ChargesOf(id).size()) << Dump(id);
  EXPECT_EQ(2 * 3, store->PagesUsed("carol", 0));
}

// The printing hook's request, as the backend sends it to the agent.
std::string HookRequest(int job, int pages) {
  return "ACC\t" + std::to_string(job) + "\tload\tdesk\t" + std::to_string(pages) + "\t1\t" +
         HostName() + "\tload " + std::to_string(job) + "\n";
}

// One hook request on the agent's port; the agent's answer up to its close.
std::string Hook(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(7002);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    struct pollfd p = {fd, POLLIN, 0};
    char chunk[1024];
    ssize_t got;
    while (poll(&p, 1, 30000) == 1 && (got = recv(fd, chunk, sizeof chunk, 0)) > 0)
      reply.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

TEST_P(SystemE2eTest, EveryJobAnsweredBeforeTheServerWasKilledIsInTheDatabase) {
  const int kClients = 4, kEach = 12, kKillAfter = 10;
  std::mutex lock;
  std::condition_variable answered;
  std::map<int, std::string> answers;  // job -> the agent's answer
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const int job = 1000 + c * kEach + i;
        const std::string reply = Hook(HookRequest(job, 1 + job % 3));
        std::lock_guard<std::mutex> hold(lock);
        answers[job] = reply;
        answered.notify_all();
      }
    });
  // Killed while the clients are still asking.
  {
    std::unique_lock<std::mutex> hold(lock);
    answered.wait(hold, [&] { return answers.size() >= static_cast<size_t>(kKillAfter); });
  }
  ASSERT_EQ(128 + SIGKILL, server->Stop(SIGKILL));
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(server->Start()) << ReadFile(server->log());

  // Every answer that gave a charge's identifier names a row in the
  // database, for that job, at its pages.
  int charged = 0;
  for (const auto& [job, reply] : answers) {
    int status = -1;
    long long chargeId = -1;
    ASSERT_EQ(2, sscanf(reply.c_str(), "%d\t%lld\t", &status, &chargeId)) << job << ": " << reply;
    if (status != 0 || chargeId <= 0) continue;
    ++charged;
    const std::vector<Charge> rows = ChargesOf(job);
    ASSERT_EQ(1u, rows.size()) << "job " << job << " answered " << reply;
    EXPECT_EQ(chargeId, rows[0].id);
    EXPECT_EQ(1 + job % 3, rows[0].charged);
  }
  EXPECT_GE(charged, kKillAfter);

  // What the agent kept meanwhile reaches the server too, each job once.
  cups.StopAgent();
  ASSERT_NO_FATAL_FAILURE(cups.StartAgent());
  ASSERT_TRUE(cups.WaitFor([] { return !FileExists("/var/log/kolvane/jobs.log"); }));
  int64_t pages = 0;
  for (const auto& [job, reply] : answers) {
    EXPECT_EQ(1u, ChargesOf(job).size()) << "job " << job << " answered " << reply;
    pages += 1 + job % 3;
  }
  EXPECT_EQ(pages, store->PagesUsed("load", 0));
  std::cout << answers.size() << " hooks answered, " << charged
            << " with a charge's identifier before or after the kill; "
            << answers.size() - static_cast<size_t>(charged) << " kept by the agent and replayed\n";
}

INSTANTIATE_TEST_SUITE_P(Engines, SystemE2eTest,
                         testing::Values(Engine{"sqlite", false}, Engine{"postgresql", true}),
                         [](const testing::TestParamInfo<Engine>& info) { return info.param.name; });

}  // namespace
