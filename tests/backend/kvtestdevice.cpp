// kvtestdevice: a printer's backend for the tests, put behind kolvane in a
// test's private cupsd. Device URI "kvtestdevice:DIR": each run appends
// "uid=U args=A1|A2|...|A6 stdin=yes|no" to DIR/runs and writes the document
// (the file argument, or standard input) to DIR/job-JOBID-RUN. When DIR/fail
// holds a number, it is removed and the run ends with that exit status, so a
// test can make the device fail once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc == 1) {
    puts("direct kvtestdevice \"Unknown\" \"Kolvane test device\"");
    return 0;
  }
  if (argc < 6) return 1;
  const char* uri = getenv("DEVICE_URI");
  if (uri == nullptr) return 1;
  // "kvtestdevice:DIR", or "kvtestdevice://USER:PASSWORD@DIR" for a device
  // URI with credentials.
  std::string dir = std::string(uri).substr(std::string(uri).find(':') + 1);
  if (dir.compare(0, 2, "//") == 0 && dir.find('@') != std::string::npos)
    dir = dir.substr(dir.find('@') + 1);

  // Standard input is read from the descriptor, as backends do: reopening
  // it by name would need rights to a file that is not this user's.
  std::ostringstream document;
  if (argc == 7) {
    std::ifstream in(argv[6], std::ios::binary);
    document << in.rdbuf();
  } else {
    char chunk[65536];
    ssize_t n;
    while ((n = read(0, chunk, sizeof chunk)) > 0) document.write(chunk, n);
  }

  std::string runs;
  {
    std::ifstream old(dir + "/runs");
    std::ostringstream text;
    text << old.rdbuf();
    runs = text.str();
  }
  int run = 1;
  for (char c : runs)
    if (c == '\n') ++run;
  std::ofstream(dir + "/job-" + argv[1] + "-" + std::to_string(run), std::ios::binary)
      << document.str();
  std::string args;
  for (int i = 1; i < 6; ++i) args += std::string(i > 1 ? "|" : "") + argv[i];
  // What every local user could read of this run: its arguments.
  std::ofstream(dir + "/argv0", std::ios::app) << argv[0] << "\n";
  std::ofstream(dir + "/runs", std::ios::app)
      << "uid=" << getuid() << " args=" << args << " stdin=" << (argc == 7 ? "no" : "yes") << "\n";

  std::ifstream fail(dir + "/fail");
  int status = 0;
  if (fail >> status) {
    unlink((dir + "/fail").c_str());
    fprintf(stderr, "ERROR: kvtestdevice fails this run with %d\n", status);
    return status;
  }
  return 0;
}
