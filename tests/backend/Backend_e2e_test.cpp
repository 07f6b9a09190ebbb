// The kolvane backend end to end behind a real cupsd: jobs sent with lp to
// queues made with lpadmin, the real agent and the simulated accounting
// server answering, a fake printer behind CUPS's own socket backend, and a
// test device where a case needs a device that fails or records its rights.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CupsSandbox.h"
#include "Documents.h"
#include "PageCounter.h"

namespace {

const int kPending = 3, kProcessing = 5, kCanceled = 7, kAborted = 8, kCompleted = 9;
const int kPrinterStopped = 5;

std::string HostName() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

class BackendE2eTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(cups.StartCups()); }

  void AddQueue(const std::string& name, const std::string& uri,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"lpadmin", "-p", name, "-E", "-v", uri};
    args.insert(args.end(), extra.begin(), extra.end());
    cups.Command(args);
  }

  // Sends `file` with lp; returns the job id.
  int Print(const std::string& queue, const std::string& file, const std::string& title,
            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"lp", "-d", queue, "-t", title};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    const int id = CupsSandbox::JobIdFrom(cups.Command(args));
    EXPECT_GT(id, 0);
    return id;
  }

  // The request the agent forwards for a job the backend asked about.
  std::string ServerAcc(int id, const std::string& queue, int pages, int copies,
                        const std::string& title) {
    return "ACC\t1\t" + std::to_string(id) + "\troot\t" + queue + "\t" + std::to_string(pages) +
           "\t" + std::to_string(copies) + "\t" + HostName() + "\t" + title + "\t0\n";
  }

  std::string Dump(int id) {
    const CupsSandbox::Job job = cups.GetJob(id);
    return "job " + std::to_string(id) + " state " + std::to_string(job.state) + " message \"" +
           job.message + "\" reasons " + job.reasons + "\nserver:\n" + cups.ServerRecord() +
           "\ncups log of the job:\n" + JobLog(id);
  }

  // The lines of a log that carry messages: CUPS's informational lines and
  // up, and the backend's own debug lines.
  static std::string Messages(const std::string& log) {
    std::istringstream lines(log);
    std::string line, text;
    while (std::getline(lines, line))
      if (line.compare(0, 2, "D ") != 0 || line.find("] kolvane: ") != std::string::npos)
        text += line + "\n";
    return text;
  }

  // CUPS's log lines about job `id`, its environment and arguments left out.
  std::string JobLog(int id) {
    std::istringstream lines(cups.CupsLog());
    const std::string tag = "[Job " + std::to_string(id) + "] ";
    std::string line, text;
    while (std::getline(lines, line))
      if (line.find(tag) != std::string::npos && line.find("envp[") == std::string::npos &&
          line.find("argv[") == std::string::npos)
        text += line + "\n";
    return text;
  }

  CupsSandbox cups;
};

TEST_F(BackendE2eTest, AnAccountedJobPrintsByteForByteAndTheServerGetsItsFields) {
  cups.StartServer({"--message", "Impressão registrada."});
  cups.StartAgent();
  cups.StartPrinter();
  AddQueue("laser", "kolvane:socket://127.0.0.1:9100");
  const std::string pdf = cups.dir() / "report.pdf";
  documents::MakePdf(pdf, 3);

  const int id = Print("laser", pdf, "Relatório mensal", {"-n", "2"});
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted)) << Dump(id);
  ASSERT_TRUE(cups.WaitFor([&] { return FileExists(cups.dir() / "printer/conn-1.done"); }));

  const std::vector<std::string> printed = cups.Printed();
  ASSERT_EQ(1u, printed.size());
  // Given the file, the socket backend sends it once per copy: the two
  // copies accounted are the two copies printed.
  EXPECT_EQ(ReadFile(pdf) + ReadFile(pdf), printed[0]);
  EXPECT_EQ(ServerAcc(id, "laser", 3, 2, "Relatório mensal"), cups.ServerRecord().substr(
                                                                   cups.ServerRecord().find("ACC")));
  // The agent's message reaches CUPS's log; the real backend's own messages
  // follow it in the job's state message.
  EXPECT_NE(std::string::npos,
            cups.CupsLog().find("[Job " + std::to_string(id) + "] Impressão registrada."));

  // For the record of a job's way through CUPS.
  std::cout << "lpstat -v: " << cups.Command({"lpstat", "-v", "laser"})
            << "lpstat -W completed -o: " << cups.Command({"lpstat", "-W", "completed", "-o", "laser"})
            << "lpstat -p: " << cups.Command({"lpstat", "-p", "laser"})
            << "cups log (messages):\n" << Messages(JobLog(id))
            << "server received: " << cups.ServerRecord()
            << "printer received " << printed[0].size() << " bytes: the PDF twice, byte for byte\n";
}

TEST_F(BackendE2eTest, ARefusedJobEndsCancelledWithTheAgentsMessageAndNothingPrints) {
  cups.StartServer({"--status", "ACC=2", "--message", "Cota de impressão esgotada."});
  cups.StartAgent();
  cups.StartPrinter();
  AddQueue("laser", "kolvane:socket://127.0.0.1:9100");
  const std::string ps = cups.dir() / "doc.ps";
  documents::MakePostScript(ps, 2);

  const int id = Print("laser", ps, "doc");
  ASSERT_TRUE(cups.WaitForJobState(id, kCanceled)) << Dump(id);
  EXPECT_EQ("Cota de impressão esgotada.", cups.GetJob(id).message);
  EXPECT_TRUE(cups.Printed().empty());
  // The job ended, not the queue.
  EXPECT_NE(kPrinterStopped, cups.PrinterState("laser"));
  EXPECT_NE(std::string::npos, cups.Command({"lpstat", "-W", "completed", "-o", "laser"})
                                   .find("laser-" + std::to_string(id)));
}

TEST_F(BackendE2eTest, WithTheAgentDownTheSettingDecides) {
  struct Case {
    const char* setting;  // empty: the key left out
    int state;
    bool printed;
    const char* says;
  };
  const Case cases[] = {
      {"", kProcessing, false, "aguarda o agente Kolvane"},
      {"retry", kProcessing, false, "aguarda o agente Kolvane"},
      {"print", kCompleted, true, "sem contabilização"},
      {"cancel", kCanceled, false, "foi cancelado"},
  };
  cups.StartServer();
  cups.StartPrinter();
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 1);
  int queue = 0;
  for (const Case& c : cases) {
    const std::string name = "down" + std::to_string(++queue);
    AddQueue(name, "kolvane:socket://127.0.0.1:9100");
    cups.WriteConfig(c.setting[0] != '\0' ? std::string("hook_when_agent_down=") + c.setting + "\n"
                                          : "");
    const size_t printedBefore = cups.Printed().size();
    const int id = Print(name, pdf, c.setting);
    ASSERT_TRUE(cups.WaitFor([&] {
      const CupsSandbox::Job job = cups.GetJob(id);
      return job.state == c.state && job.message.find(c.says) != std::string::npos;
    })) << c.setting
        << ": " << Dump(id);
    if (c.printed) {
      ASSERT_TRUE(cups.WaitFor([&] { return cups.Printed().size() > printedBefore; }));
      EXPECT_EQ(ReadFile(pdf), cups.Printed().back()) << c.setting;
    } else {
      EXPECT_EQ(printedBefore, cups.Printed().size()) << c.setting;
    }
  }
  EXPECT_EQ(std::string::npos, cups.ServerRecord().find("ACC"));
}

TEST_F(BackendE2eTest, WithTheServerDownTheJobPrintsAndTheAgentKeepsItOffline) {
  cups.StartServer();
  cups.StartAgent();
  cups.StartPrinter();
  cups.StopServer();
  AddQueue("laser", "kolvane:socket://127.0.0.1:9100");
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 2);

  const int id = Print("laser", pdf, "offline");
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted)) << Dump(id);
  ASSERT_TRUE(cups.WaitFor([&] { return FileExists(cups.dir() / "printer/conn-1.done"); }));
  EXPECT_EQ(ReadFile(pdf), cups.Printed().at(0));
  const std::string request =
      "ACC\t" + std::to_string(id) + "\troot\tlaser\t2\t1\t" + HostName() + "\toffline\n";
  EXPECT_NE(std::string::npos, cups.AgentFile("jobs.log").find(request))
      << cups.AgentFile("jobs.log").substr(0, 200);
}

TEST_F(BackendE2eTest, AJobCancelledWhilePrintingIsWithdrawnFromTheAgent) {
  cups.StartServer();
  cups.StartAgent();
  cups.StartPrinter(/*stall=*/true);
  AddQueue("laser", "kolvane:socket://127.0.0.1:9100");
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 1);

  const int id = Print("laser", pdf, "long job");
  // The real backend holds a connection to a printer that takes nothing.
  ASSERT_TRUE(cups.WaitFor([&] {
    return FileExists(cups.dir() / "printer/conn-1") && cups.GetJob(id).state == kProcessing;
  })) << Dump(id);
  cups.Command({"cancel", std::to_string(id)});
  // The agent forwards the withdrawal as the backend sent it.
  const std::string del = "DEL\t" + std::to_string(id) + "\troot\tlaser\t" + HostName() + "\n";
  EXPECT_TRUE(cups.WaitFor([&] { return cups.ServerRecord().find(del) != std::string::npos; }))
      << cups.ServerRecord();
  ASSERT_TRUE(cups.WaitForJobState(id, kCanceled)) << Dump(id);
  EXPECT_EQ(1u, CountOf(cups.ServerRecord(), "ACC\t"));
}

TEST_F(BackendE2eTest, AJobCancelledWhileTheAgentIsAskedEndsAtOnceAndIsWithdrawn) {
  // The server takes its time: the agent, and so the backend, wait on it.
  cups.StartServer({"--delay", "ACC=8000"});
  cups.StartAgent();
  cups.StartPrinter();
  AddQueue("laser", "kolvane:socket://127.0.0.1:9100");
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 1);

  const int id = Print("laser", pdf, "slow");
  ASSERT_TRUE(cups.WaitFor([&] { return cups.ServerRecord().find("ACC\t") != std::string::npos; }))
      << Dump(id);
  const auto cancelled = std::chrono::steady_clock::now();
  cups.Command({"cancel", std::to_string(id)});
  ASSERT_TRUE(cups.WaitForJobState(id, kCanceled)) << Dump(id);
  // Well before the server answers the agent.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(5));
  // The agent reads the withdrawal once it is done with the job.
  const std::string del = "DEL\t" + std::to_string(id) + "\troot\tlaser\t" + HostName() + "\n";
  EXPECT_TRUE(cups.WaitFor([&] { return cups.ServerRecord().find(del) != std::string::npos; }))
      << cups.ServerRecord();
  EXPECT_TRUE(cups.Printed().empty());
}

TEST_F(BackendE2eTest, AJobCupsRunsAgainIsAskedAboutAndChargedOnce) {
  cups.StartServer();
  cups.StartAgent();
  AddQueue("flaky", "kolvane:kvtestdevice:" + cups.DeviceDir(),
           {"-o", "printer-error-policy=retry-current-job"});
  // The device fails the first run (CUPS_BACKEND_FAILED); CUPS runs the job
  // again at once.
  WriteFile(cups.DeviceDir() + "/fail", "1");
  const std::string ps = cups.dir() / "doc.ps";
  documents::MakePostScript(ps, 3);

  const int id = Print("flaky", ps, "again");
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted)) << Dump(id);
  EXPECT_EQ(2u, CountOf(ReadFile(cups.DeviceDir() + "/runs"), "\n"))
      << ReadFile(cups.DeviceDir() + "/runs");
  EXPECT_EQ(ReadFile(ps), ReadFile(cups.DeviceDir() + "/job-" + std::to_string(id) + "-2"));
  EXPECT_EQ(1u, CountOf(cups.ServerRecord(), "ACC\t")) << cups.ServerRecord();
  EXPECT_NE(std::string::npos, cups.ServerRecord().find(ServerAcc(id, "flaky", 3, 1, "again")));
}

TEST_F(BackendE2eTest, PagesAreCountedFromPdfPostScriptPwgAndAppleRaster) {
  struct Case {
    const char* name;
    void (*make)(const std::string&, int);
    int pages;
  };
  const Case cases[] = {
      {"pdf", documents::MakePdf, 3},
      {"postscript", documents::MakePostScript, 4},
      {"pwg", [](const std::string& p, int n) { documents::MakeRaster(p, n, true); }, 2},
      {"cupsraster", [](const std::string& p, int n) { documents::MakeRaster(p, n, false); }, 3},
      {"apple", documents::MakeAppleRaster, 5},
  };
  cups.StartServer();
  cups.StartAgent();
  AddQueue("counter", "kolvane:kvtestdevice:" + cups.DeviceDir());
  for (const Case& c : cases) {
    const std::string file = cups.dir() / c.name;
    c.make(file, c.pages);
    const int id = Print("counter", file, c.name, {"-n", "2", "-o", "raw"});
    ASSERT_TRUE(cups.WaitForJobState(id, kCompleted)) << c.name << ": " << Dump(id);
    EXPECT_NE(std::string::npos,
              cups.ServerRecord().find(ServerAcc(id, "counter", c.pages, 2, c.name)))
        << c.name << ": " << cups.ServerRecord();
    EXPECT_EQ(ReadFile(file), ReadFile(cups.DeviceDir() + "/job-" + std::to_string(id) + "-" +
                                       std::to_string(CountOf(ReadFile(cups.DeviceDir() + "/runs"),
                                                              "\n"))))
        << c.name;
  }
}

TEST_F(BackendE2eTest, AFilteredJobIsReadFromStandardInputAndCountedAsTheFiltersMadeIt) {
  cups.StartServer();
  cups.StartAgent();
  AddQueue("psprinter", "kolvane:kvtestdevice:" + cups.DeviceDir(),
           {"-m", "drv:///sample.drv/generic.ppd"});
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 3);

  const int id = Print("psprinter", pdf, "filtered");
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted, 60000)) << Dump(id);
  const std::string runs = ReadFile(cups.DeviceDir() + "/runs");
  EXPECT_NE(std::string::npos, runs.find("stdin=yes")) << runs;
  // The filters turned the PDF into PostScript; its pages were counted.
  const std::string received = ReadFile(cups.DeviceDir() + "/job-" + std::to_string(id) + "-1");
  EXPECT_EQ(0u, received.find("%!")) << received.substr(0, 80);
  EXPECT_NE(std::string::npos, cups.ServerRecord().find(ServerAcc(id, "psprinter", 3, 1, "filtered")))
      << cups.ServerRecord();
}

TEST_F(BackendE2eTest, TheRealBackendRunsWithTheRightsCupsWouldGiveIt) {
  cups.StartServer();
  cups.StartAgent();
  // kvtestdevice is installed 0755 (others may run it: CUPS's user),
  // kvtestroot 0744 (others may not run it: root).
  AddQueue("userdevice", "kolvane:kvtestdevice:" + cups.DeviceDir());
  AddQueue("rootdevice", "kolvane:kvtestroot:" + cups.DeviceDir());
  const std::string ps = cups.dir() / "doc.ps";
  documents::MakePostScript(ps, 1);
  const int first = Print("userdevice", ps, "as lp");
  ASSERT_TRUE(cups.WaitForJobState(first, kCompleted)) << Dump(first);
  const int second = Print("rootdevice", ps, "as root");
  ASSERT_TRUE(cups.WaitForJobState(second, kCompleted)) << Dump(second);
  const struct passwd* lp = getpwnam("lp");
  ASSERT_NE(nullptr, lp);
  const std::string runs = ReadFile(cups.DeviceDir() + "/runs");
  EXPECT_EQ(0u, runs.find("uid=" + std::to_string(lp->pw_uid) + " args=" + std::to_string(first) +
                          "|root|as lp|1|"))
      << runs;
  EXPECT_NE(std::string::npos, runs.find("\nuid=0 args=" + std::to_string(second) + "|root|as root|"))
      << runs;
}

TEST_F(BackendE2eTest, AQueueWithoutARunnablePrinterStopsAndItsJobWaits) {
  struct Case {
    const char* uri;
    const char* says;
  };
  const Case cases[] = {
      {"kolvane:nosuch://10.0.0.5", "Não há programa de saída"},
      {"kolvane:kolvane:socket://127.0.0.1:9100", "esquema inválido"},
  };
  cups.StartServer();
  cups.StartAgent();
  const std::string ps = cups.dir() / "doc.ps";
  documents::MakePostScript(ps, 1);
  int queue = 0;
  for (const Case& c : cases) {
    const std::string name = "broken" + std::to_string(++queue);
    AddQueue(name, c.uri);
    const int id = Print(name, ps, "x");
    std::string message;
    ASSERT_TRUE(cups.WaitFor([&] { return cups.PrinterState(name, &message) == kPrinterStopped; }))
        << c.uri << ": " << Dump(id);
    EXPECT_NE(std::string::npos, message.find(c.says)) << c.uri << ": " << message;
    EXPECT_EQ(kPending, cups.GetJob(id).state) << c.uri;
  }
  EXPECT_EQ(std::string::npos, cups.ServerRecord().find("ACC"));
}


// A label printer's queue: the filters turn the PDF into a language the
// counter does not read, so the charge comes from the PDF the job was
// submitted with, in cupsd's spool, under the job's options. 7 pages 2-up
// are 4 printed pages; page-ranges chooses printed pages (CUPS's rule), 1-3
// of them; twice.
TEST_F(BackendE2eTest, AStreamTheCounterCannotReadIsChargedFromTheJobsSpooledDocument) {
  cups.StartServer();
  cups.StartAgent();
  AddQueue("labels", "kolvane:kvtestdevice:" + cups.DeviceDir(),
           {"-m", "drv:///sample.drv/zebra.ppd"});
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 7);

  const int id =
      Print("labels", pdf, "etiquetas", {"-n", "2", "-o", "number-up=2", "-o", "page-ranges=1-3"});
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted, 60000)) << Dump(id);
  const std::string received = ReadFile(cups.DeviceDir() + "/job-" + std::to_string(id) + "-1");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(PageCounter::Format::kUnknown,
            PageCounter::Sniff(reinterpret_cast<const unsigned char*>(received.data()),
                               std::min<size_t>(received.size(), 1024), ""))
      << received.substr(0, 40);
  EXPECT_NE(std::string::npos, cups.ServerRecord().find(ServerAcc(id, "labels", 3, 2, "etiquetas")))
      << Dump(id);
  EXPECT_NE(std::string::npos,
            JobLog(id).find("kolvane: 3 páginas × 2 cópias (documento do trabalho no spool: PDF, "
                            "2 por folha, páginas 1-3)"))
      << Messages(JobLog(id));
  std::cout << "cups log (messages):\n" << Messages(JobLog(id));
}

// A raw job in no language the counter knows, neither in the stream nor in
// the spool: charged 0, and CUPS's log says why.
TEST_F(BackendE2eTest, AJobNothingCanCountIsChargedZeroWithAWarning) {
  cups.StartServer();
  cups.StartAgent();
  AddQueue("raw", "kolvane:kvtestdevice:" + cups.DeviceDir());
  const std::string blob = cups.dir() / "blob.bin";
  WriteFile(blob, "\x01\x02 not a printer language\n" + std::string(5000, 0x07));

  const int id = Print("raw", blob, "blob", {"-o", "raw"});
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted)) << Dump(id);
  EXPECT_NE(std::string::npos, cups.ServerRecord().find(ServerAcc(id, "raw", 0, 1, "blob")))
      << Dump(id);
  const std::string log = JobLog(id);
  const size_t warning = log.find("W [");
  ASSERT_NE(std::string::npos, warning) << Messages(log);
  EXPECT_NE(std::string::npos, log.find("contabilizado com 0 páginas", warning)) << Messages(log);
  EXPECT_NE(std::string::npos, log.find("unknown printer language", warning)) << Messages(log);
  EXPECT_EQ(ReadFile(blob), ReadFile(cups.DeviceDir() + "/job-" + std::to_string(id) + "-1"));
}


// Fed by the filters, a PostScript queue whose PPD leaves copies to the
// printer (no *cupsManualCopies: CUPS's default, false): the printer makes
// the job's copies, and they are charged, whether the stream states them or
// the job's copies argument does; never both.
TEST_F(BackendE2eTest, CopiesAFilteredJobLeavesToThePrinterAreChargedOnce) {
  cups.StartServer();
  cups.StartAgent();
  AddQueue("psprinter", "kolvane:kvtestdevice:" + cups.DeviceDir(),
           {"-m", "drv:///sample.drv/generic.ppd"});
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 3);

  const int id = Print("psprinter", pdf, "copias", {"-n", "2"});
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted, 60000)) << Dump(id);
  const std::string received = ReadFile(cups.DeviceDir() + "/job-" + std::to_string(id) + "-1");
  EXPECT_EQ(0u, received.find("%!")) << received.substr(0, 80);
  EXPECT_NE(std::string::npos, cups.ServerRecord().find(ServerAcc(id, "psprinter", 3, 2, "copias")))
      << Dump(id);
  std::cout << "cups log (messages):\n" << Messages(JobLog(id));
}

// cupsd with job-retry-limit 1 and a retry interval of 1 s: a job that
// asked CUPS to retry it later would be aborted after its second run, in
// seconds. The backend waits 1 s per run here (hook_agent_wait), so the runs
// come quickly; CUPS's other settings are its defaults.
class AgentOutageE2eTest : public BackendE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cups.StartCups("JobRetryLimit 1\nJobRetryInterval 1\n"));
  }
};

// No job lost to an agent that is down: the job waits, run after run, more
// runs than job-retry-limit grants a failing job, neither aborted nor
// printed; a cancellation meanwhile ends a job at once; once the agent is
// back, the job prints and is charged once.
TEST_F(AgentOutageE2eTest, AJobWaitsForTheAgentAcrossRunsThenPrintsChargedOnce) {
  const std::string config = "hook_agent_wait=1\n";
  cups.StartServer();
  cups.StartPrinter();
  cups.WriteConfig(config);
  AddQueue("laser", "kolvane:socket://127.0.0.1:9100");
  AddQueue("other", "kolvane:socket://127.0.0.1:9100");
  const std::string pdf = cups.dir() / "doc.pdf";
  documents::MakePdf(pdf, 2);

  const int id = Print("laser", pdf, "waits");
  const int cancelled = Print("other", pdf, "cancelled");
  // Each run says why it waits; cupsd says when it runs the job again.
  const std::string waits = "] O trabalho aguarda o agente Kolvane (nada aceita conexões";
  const std::string rerun = "] Retrying job on same printer.";
  ASSERT_TRUE(cups.WaitFor([&] { return CountOf(JobLog(id), rerun) >= 3; }, 60000)) << Dump(id);
  EXPECT_GE(CountOf(JobLog(id), waits), 3u) << Dump(id);
  for (int job : {id, cancelled}) {
    const int state = cups.GetJob(job).state;
    EXPECT_TRUE(state == kProcessing || state == kPending) << Dump(job);
    EXPECT_NE(kAborted, state);
    EXPECT_EQ(std::string::npos, JobLog(job).find("unsuccessful attempts")) << Dump(job);
  }
  EXPECT_TRUE(cups.Printed().empty());

  const auto cancelledAt = std::chrono::steady_clock::now();
  cups.Command({"cancel", std::to_string(cancelled)});
  ASSERT_TRUE(cups.WaitForJobState(cancelled, kCanceled)) << Dump(cancelled);
  const auto cancelTook = std::chrono::steady_clock::now() - cancelledAt;
  EXPECT_LT(cancelTook, std::chrono::seconds(3));

  const auto back = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(cups.StartAgent(config));
  ASSERT_TRUE(cups.WaitForJobState(id, kCompleted, 30000)) << Dump(id);
  ASSERT_TRUE(cups.WaitFor([&] { return FileExists(cups.dir() / "printer/conn-1.done"); }));
  const auto printedAfter = std::chrono::steady_clock::now() - back;
  ASSERT_EQ(1u, cups.Printed().size());
  EXPECT_EQ(ReadFile(pdf), cups.Printed()[0]);
  EXPECT_EQ(1u, CountOf(cups.ServerRecord(), "ACC\t")) << cups.ServerRecord();
  EXPECT_NE(std::string::npos, cups.ServerRecord().find(ServerAcc(id, "laser", 2, 1, "waits")));
  std::cout << "runs while the agent was down: " << CountOf(JobLog(id), waits)
            << " (cupsd ran the job again " << CountOf(JobLog(id), rerun) << " times)"
            << "; cancelled while waiting in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(cancelTook).count()
            << " ms; printed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(printedAfter).count()
            << " ms after the agent started\ncups log (messages):\n"
            << Messages(JobLog(id));
}

}  // namespace
