// The drivers an office installs, end to end: for each one a queue with its
// PPD in front of the kolvane backend, behind a real cupsd with the real
// agent, the simulated accounting server and a fake printer on
// 127.0.0.1:9100. Each driver prints one document of a known page count
// with the options people use (copies collated or not, pages per sheet, a
// page range, both sides), and the charge the server records must be the
// pages the printer puts on paper: the pages the range selects, over the
// pages per sheet rounded up, times the copies, whoever makes the copies.
// Raw queues, as Windows clients use them, get streams a driver made
// beforehand. Each driver's table runs in a process of its own, with one
// cupsd for the whole table, so ctest runs drivers side by side.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "CupsSandbox.h"
#include "Documents.h"

namespace {

const int kCompleted = 9;

// The document every driver prints.
const int kDocumentPages = 3;

// A job's options, from which its charge follows.
struct Case {
  const char* name;
  int copies = 1;
  int collate = -1;  // -1: not given; 0: uncollated; 1: collated
  int numberUp = 1;
  int firstPage = 0, lastPage = 0;  // a page range when firstPage > 0
  bool duplex = false;
};

std::vector<Case> Cases() {
  std::vector<Case> cases(6);
  cases[0].name = "plain";
  cases[1].name = "two_copies_collated";
  cases[1].copies = 2;
  cases[1].collate = 1;
  cases[2].name = "two_copies_uncollated";
  cases[2].copies = 2;
  cases[2].collate = 0;
  cases[3].name = "two_pages_per_sheet";
  cases[3].numberUp = 2;
  cases[4].name = "pages_1_to_2";
  cases[4].firstPage = 1;
  cases[4].lastPage = 2;
  cases[5].name = "both_sides";
  cases[5].duplex = true;
  return cases;
}

// What the printer puts on paper: the selected pages, laid out numberUp to
// a side, once per copy. Both sides of a sheet are two pages.
int ExpectedCharge(int documentPages, const Case& c) {
  int selected = documentPages;
  if (c.firstPage > 0)
    selected = std::max(0, std::min(c.lastPage, documentPages) - c.firstPage + 1);
  const int sides = (selected + c.numberUp - 1) / c.numberUp;
  return sides * c.copies;
}

std::vector<std::string> LpOptions(const Case& c) {
  std::vector<std::string> args;
  if (c.copies != 1) args.insert(args.end(), {"-n", std::to_string(c.copies)});
  if (c.collate >= 0) args.insert(args.end(), {"-o", c.collate ? "collate=true" : "collate=false"});
  if (c.numberUp != 1) args.insert(args.end(), {"-o", "number-up=" + std::to_string(c.numberUp)});
  if (c.firstPage > 0)
    args.insert(args.end(), {"-o", "page-ranges=" + std::to_string(c.firstPage) + "-" +
                                       std::to_string(c.lastPage)});
  if (c.duplex) args.insert(args.end(), {"-o", "sides=two-sided-long-edge"});
  return args;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The first bytes of a stream, readable: what language the driver spoke.
std::string Beginning(const std::string& bytes) {
  std::string text = "\"";
  for (size_t i = 0; i < bytes.size() && i < 24; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  return text + "\"";
}

// A driver as lpadmin installs it: a model cupsd's driver helper makes, or a
// PPD file as shipped; defaults chosen to keep its rendering quick.
struct Driver {
  const char* name;  // the queue's name
  const char* model;
  const char* ppdFile;
  std::vector<std::string> defaults;
};

std::ostream& operator<<(std::ostream& out, const Driver& d) { return out << d.name; }

const std::vector<Driver>& Drivers() {
  static const std::vector<Driver> drivers = {
      // Ghostscript's PCL 5 and PCL XL devices through foomatic-rip.
      {"foomatic_ljet4",
       "foomatic-db-compressed-ppds:0/ppd/foomatic-ppd/HP-LaserJet_4050-ljet4.ppd",
       nullptr,
       {"Resolution=150x150dpi"}},
      {"foomatic_pxlmono",
       "foomatic-db-compressed-ppds:0/ppd/foomatic-ppd/HP-LaserJet_4000-pxlmono.ppd",
       nullptr,
       {"PrinterResolution=300x300dpi"}},
      // CUPS's own raster drivers.
      {"cups_laserjet", "drv:///sample.drv/laserjet.ppd", nullptr, {"Resolution=150dpi"}},
      {"cups_epson24", "drv:///sample.drv/epson24.ppd", nullptr, {}},
      // HP's raster driver, a LaserJet and an OfficeJet.
      {"hpcups_laserjet",
       "drv:///hpcups.drv/hp-laserjet_p2035-pcl3.ppd",
       nullptr,
       {"OutputMode=Draft"}},
      {"hpcups_officejet",
       "drv:///hpcups.drv/hp-officejet_pro_8600.ppd",
       nullptr,
       {"OutputMode=Draft", "ColorModel=KGray"}},
      // Gutenprint, a PCL laser and an ESC/P2 inkjet.
      {"gutenprint_pcl", "gutenprint.5.3://pcl-4/expert", nullptr, {"StpQuality=Draft"}},
      {"gutenprint_escp2",
       "gutenprint.5.3://escp2-c88/expert",
       nullptr,
       {"StpQuality=Economy", "ColorModel=Gray"}},
      // Epson's ESC/P-R driver.
      {"escpr",
       "escpr:0/cups/model/epson-inkjet-printer-escpr/Epson-ET-2550_Series-epson-escpr-en.ppd",
       nullptr,
       {"Ink=MONO"}},
      // Host-based lasers: ZjStream, Brother's, Samsung's SPL, and a colour
      // laser's PCL XL.
      {"foo2zjs",
       "foo2zjs:0/ppd/foo2zjs/HP-LaserJet_1020.ppd",
       nullptr,
       {"Resolution=600x600dpi", "Quality=draft"}},
      {"brlaser", "drv:///brlaser.drv/brl2300d.ppd", nullptr, {}},
      {"splix", "drv:///splix-samsung.drv/ml1640.ppd", nullptr, {}},
      {"pxljr",
       "pxljr:0/ppd/pxljr/HP-Color_LaserJet_3550-pxljr.ppd",
       nullptr,
       {"PrintoutMode=Draft.Gray"}},
      // PostScript and PDF printers: the printer renders, and may make the
      // copies itself.
      {"hp_postscript",
       "postscript-hp:2/ppd/hplip/HP/hp-laserjet_m604_m605_m606-ps.ppd",
       nullptr,
       {}},
      {"generic_pdf", nullptr, "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd", {}},
      {"generic_postscript", "drv:///sample.drv/generic.ppd", nullptr, {}},
  };
  return drivers;
}

std::string HostName() {
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  return host;
}

// A job sent, and what it should be charged.
struct Sent {
  std::string label;  // queue and case, for the messages
  std::string title;
  int id = -1;
  int expected = 0;
};

class DriversE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(cups.StartCups());
    ASSERT_NO_FATAL_FAILURE(cups.StartServer());
    ASSERT_NO_FATAL_FAILURE(cups.StartAgent());
    ASSERT_NO_FATAL_FAILURE(cups.StartPrinter());
    started_ = std::chrono::steady_clock::now();
  }

  // A queue in front of the fake printer. A job whose filters fail is
  // aborted instead of stopping the queue, so the table goes on.
  void AddQueue(const std::string& name, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"lpadmin", "-p", name,
                                  "-E",      "-v", "kolvane:socket://127.0.0.1:9100"};
    args.insert(args.end(), {"-o", "printer-error-policy=abort-job"});
    args.insert(args.end(), extra.begin(), extra.end());
    cups.Command(args);
  }

  int Print(const std::string& queue, const std::string& file, const std::string& title,
            const std::vector<std::string>& extra) {
    std::vector<std::string> args{"lp", "-d", queue, "-t", title};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(file);
    const int id = CupsSandbox::JobIdFrom(cups.Command(args));
    EXPECT_GT(id, 0) << title;
    return id;
  }

  // CUPS's log lines about job `id` that carry messages: informational and
  // up, the backend's own debug lines and the filters it started.
  std::string JobLog(int id) const {
    std::istringstream lines(cups.CupsLog());
    const std::string tag = "[Job " + std::to_string(id) + "] ";
    std::string line, text;
    while (std::getline(lines, line)) {
      if (line.find(tag) == std::string::npos) continue;
      if (line.compare(0, 2, "D ") != 0 || line.find("] kolvane: ") != std::string::npos ||
          line.find("Started ") != std::string::npos || line.find("PID ") != std::string::npos)
        text += line + "\n";
    }
    return text;
  }

  // The backend's own count line for job `id`, if it wrote one.
  std::string CountLine(int id) const {
    std::istringstream lines(JobLog(id));
    std::string line;
    while (std::getline(lines, line)) {
      const size_t at = line.find("kolvane: ");
      if (at != std::string::npos && line.find(" páginas (") != std::string::npos)
        return line.substr(at);
    }
    return "(no count line)";
  }

  // The server's record lines for job `id`.
  std::vector<std::string> AccLines(int id) const {
    std::vector<std::string> found;
    std::istringstream lines(cups.ServerRecord());
    std::string line;
    const std::string prefix = "ACC\t1\t" + std::to_string(id) + "\t";
    while (std::getline(lines, line))
      if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
    return found;
  }

  // Waits until every job has ended, in the order the queues run them.
  // cupsd notes the time a job ended when it completes, is aborted or is
  // cancelled; the wait reads that from the log as it grows instead of
  // asking cupsd, whose every answer is logged and would wake the wait again
  // at once. Rendering on a busy machine is slow, so the bound per job is
  // generous; one job that never ends fails the test instead of holding the
  // rest.
  void WaitForAll(const std::vector<Sent>& jobs) {
    for (const Sent& job : jobs) {
      const std::string ended = "[Job " + std::to_string(job.id) + "] time-at-completed=";
      ASSERT_TRUE(WaitForChange(
          {cups.dir() / "log"}, [&] { return LogHas(ended); }, 150000))
          << job.label << ": job " << job.id << " did not end; state " << cups.GetJob(job.id).state
          << "\n"
          << JobLog(job.id);
    }
  }

  // Whether CUPS's log holds `text`, reading only what was added since the
  // last look.
  bool LogHas(const std::string& text) {
    std::ifstream in(cups.dir() / "log/error_log", std::ios::binary);
    in.seekg(static_cast<std::streamoff>(log_.size()));
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
      log_.append(chunk, static_cast<size_t>(in.gcount()));
    return log_.find(text) != std::string::npos;
  }

  // Checks a job ended completed, was charged once with `expected`, and the
  // printer received `printed`; says why not in terms of the queue and case.
  void CheckJob(const Sent& job, const std::string* printed, std::ostream& summary) {
    const CupsSandbox::Job state = cups.GetJob(job.id);
    // The server hears of a job before it prints; this covers the agent's
    // forwarding still under way at the job's end.
    cups.WaitFor([&] { return !AccLines(job.id).empty(); }, 5000);
    const std::vector<std::string> acc = AccLines(job.id);
    int pages = -1, copies = -1;
    std::string fields;
    if (acc.size() == 1) {
      std::istringstream split(acc[0]);
      std::vector<std::string> field;
      std::string word;
      while (std::getline(split, word, '\t')) field.push_back(word);
      if (field.size() == 10) {
        pages = atoi(field[5].c_str());
        copies = atoi(field[6].c_str());
        fields = field[3] + "\t" + field[4] + "\t" + field[7] + "\t" + field[8];
      }
    }
    const std::string why = job.label + " (job " + std::to_string(job.id) + "): expected " +
                            std::to_string(job.expected) + " pages charged\n  server: " +
                            (acc.empty() ? "(no ACC line)" : Joined(acc)) + "\n  job state " +
                            std::to_string(state.state) + " \"" + state.message + "\" " +
                            state.reasons + "\n  cups log of the job:\n" + JobLog(job.id);
    EXPECT_EQ(kCompleted, state.state) << why;
    // A driver missing a file or a helper in cupsd's folders may still exit
    // cleanly; its errors in the log say so.
    EXPECT_EQ(std::string::npos, ("\n" + JobLog(job.id)).find("\nE [")) << why;
    EXPECT_EQ(1u, acc.size()) << why;
    EXPECT_EQ(
        "root\t" + job.label.substr(0, job.label.find(' ')) + "\t" + HostName() + "\t" + job.title,
        fields)
        << why;
    EXPECT_EQ(job.expected, pages * copies) << why;
    if (printed == nullptr)
      ADD_FAILURE() << "no connection at the printer for " << why;
    else
      EXPECT_FALSE(printed->empty()) << "the printer received nothing for " << why;

    summary << "  " << job.label << ": expected " << job.expected << ", charged "
            << (pages < 0 ? std::string("?") : std::to_string(pages) + "x" + std::to_string(copies))
            << (pages * copies == job.expected ? "  ok" : "  WRONG") << ", state " << state.state
            << ", printer got " << (printed ? std::to_string(printed->size()) : "no") << " bytes "
            << (printed ? Beginning(*printed) : "") << "; " << CountLine(job.id) << "\n";
  }

  // The printer serves one connection at a time and each queue prints its
  // jobs in the order sent, so with one queue the n-th connection is the
  // n-th job's.
  void CheckAll(const std::vector<Sent>& jobs) {
    const bool allPrinted = cups.WaitFor(
        [&] {
          return FileExists(cups.dir() / ("printer/conn-" + std::to_string(jobs.size()) + ".done"));
        },
        10000);
    const std::vector<std::string> printed = cups.Printed();
    EXPECT_TRUE(allPrinted && printed.size() == jobs.size())
        << jobs.size() << " jobs sent, the printer took " << printed.size() << " connections";
    std::ostringstream summary;
    for (size_t i = 0; i < jobs.size(); ++i)
      CheckJob(jobs[i], printed.size() == jobs.size() ? &printed[i] : nullptr, summary);
    std::cout << summary.str() << "  table took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started_)
                     .count()
              << " ms\n";
  }

  CupsSandbox cups;
  std::chrono::steady_clock::time_point started_;
  std::string log_;  // CUPS's log as far as LogHas read it
};

class DriverMatrixTest : public DriversE2eTest, public testing::WithParamInterface<Driver> {};

TEST_P(DriverMatrixTest, ChargesThePagesThePrinterPrints) {
  const Driver& driver = GetParam();
  std::vector<std::string> install;
  if (driver.model != nullptr) install = {"-m", driver.model};
  if (driver.ppdFile != nullptr) install = {"-P", driver.ppdFile};
  for (const std::string& option : driver.defaults) install.insert(install.end(), {"-o", option});
  AddQueue(driver.name, install);
  // Installed means cupsd keeps the queue's PPD; it says whether the
  // printer can print both sides.
  const std::string ppd = ReadFile(cups.dir() / ("etc/ppd/" + std::string(driver.name) + ".ppd"));
  ASSERT_FALSE(ppd.empty()) << driver.name << " has no PPD:\n" << cups.CupsLog();
  const bool duplex = ppd.find("*OpenUI *Duplex") != std::string::npos;
  const bool evenDuplex = ppd.find("*cupsEvenDuplex: True") != std::string::npos;

  const std::string pdf = cups.dir() / "document.pdf";
  documents::MakePdf(pdf, kDocumentPages);
  std::vector<Sent> jobs;
  for (const Case& c : Cases()) {
    if (c.duplex && !duplex) continue;
    Sent job;
    const std::vector<std::string> options = LpOptions(c);
    job.label = std::string(driver.name) + " " + c.name + " [lp " + Joined(options) + "]";
    job.title = c.name;
    job.expected = ExpectedCharge(kDocumentPages, c);
    // A printer whose PPD asks for an even number of sides in duplex
    // (*cupsEvenDuplex) gets a blank side from the filters after an odd
    // count, and prints it: it is charged.
    if (c.duplex && evenDuplex && job.expected % 2 == 1) ++job.expected;
    job.id = Print(driver.name, pdf, job.title, options);
    ASSERT_GT(job.id, 0);
    jobs.push_back(job);
  }
  ASSERT_NO_FATAL_FAILURE(WaitForAll(jobs));
  std::cout << driver.name << (duplex ? " (prints both sides)" : " (one side only)") << ":\n";
  CheckAll(jobs);
}

INSTANTIATE_TEST_SUITE_P(Debian, DriverMatrixTest, testing::ValuesIn(Drivers()),
                         [](const testing::TestParamInfo<Driver>& info) {
                           return std::string(info.param.name);
                         });

// Streams a driver made on another computer, sent to a raw queue: the
// backend sees them as they are, and makes the copies by sending the file
// again.
TEST_F(DriversE2eTest, ARawQueueChargesStreamsMadeElsewhere) {
  AddQueue("raw", {"-m", "raw"});
  const std::string pdf = cups.dir() / "document.pdf";
  documents::MakePdf(pdf, kDocumentPages);
  const auto gs = [&](const std::string& device, const std::string& out) {
    cups.Command({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-r150", "-sDEVICE=" + device,
                  "-sOutputFile=" + out, pdf});
    return ReadFile(out);
  };
  struct Stream {
    const char* name;
    std::string bytes;
  };
  const std::vector<Stream> streams = {
      {"pcl5", gs("ljet4", cups.dir() / "document.pcl")},
      {"pclxl", gs("pxlmono", cups.dir() / "document.pxl")},
      // As Windows' PostScript drivers send it: Ctrl-D first.
      {"postscript_ctrl_d", "\x04" + gs("ps2write", cups.dir() / "document.ps")},
      // A PDF that a client's wrapper starts with a line of its own.
      {"pdf_after_newline", "\n" + ReadFile(pdf)},
  };
  std::vector<Sent> jobs;
  std::vector<std::string> expectedBytes;
  for (const Stream& stream : streams) {
    ASSERT_GT(stream.bytes.size(), 16u) << stream.name;
    const std::string file = cups.dir() / (std::string(stream.name) + ".prn");
    WriteFile(file, stream.bytes);
    for (int copies : {1, 2}) {
      Case c;
      c.name = stream.name;
      c.copies = copies;
      Sent job;
      std::vector<std::string> options = LpOptions(c);
      options.insert(options.end(), {"-o", "raw"});
      job.label = std::string("raw ") + stream.name + " [lp " + Joined(options) + "]";
      job.title = std::string(stream.name) + "_" + std::to_string(copies);
      job.expected = ExpectedCharge(kDocumentPages, c);
      job.id = Print("raw", file, job.title, options);
      ASSERT_GT(job.id, 0);
      jobs.push_back(job);
      std::string sent;
      for (int i = 0; i < copies; ++i) sent += stream.bytes;
      expectedBytes.push_back(sent);
    }
  }
  ASSERT_NO_FATAL_FAILURE(WaitForAll(jobs));
  std::cout << "raw queue:\n";
  CheckAll(jobs);
  // Nothing touches a raw stream: the printer gets it byte for byte, once
  // per copy.
  const std::vector<std::string> printed = cups.Printed();
  if (printed.size() == jobs.size()) {
    for (size_t i = 0; i < jobs.size(); ++i) {
      EXPECT_TRUE(printed[i] == expectedBytes[i])
          << jobs[i].label << ": the printer got " << printed[i].size() << " bytes, "
          << expectedBytes[i].size() << " sent";
    }
  }
}

}  // namespace
