// kvcount: counts the pages of printer streams exactly as the backend counts
// a job's stream before charging it (PageCounter::Count), one line per file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "PageCounter.h"

namespace {

// Opens each named file in turn, lets PageCounter::Count work on the descriptor and prints what it
// found as one tab-separated line. A file that fails does not stop the rest; it is remembered in
// the exit status.
const char kHelp[] =
    "Usage: kvcount FILE...\n"
    "\n"
    "Counts the pages of each FILE as the kolvane backend counts a job's stream\n"
    "before charging it: any PJL header is read, the printer language is known\n"
    "by its first bytes, and that language's counter walks the stream. Prints\n"
    "one line per file, its fields separated by tabs:\n"
    "  FILE  format=F  pages=P  copies=C  copies-in-stream=yes|no  [why=\"...\"]\n"
    "pages=-1 means the stream could not be counted; why= then says why (the\n"
    "backend logs the same reason). copies are those the stream asks the printer\n"
    "to make itself; copies-in-stream=yes means a job's own copies are not applied\n"
    "on top of them. A file that cannot be opened gives a line with error=.\n"
    "\n"
    "Options:\n"
    "  --help    print this help and exit\n"
    "\n"
    "Exit status: 0 when every file was counted, 1 when any could not be opened or\n"
    "counted, 2 on a usage error.\n";

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    fputs(kHelp, stdout);
    return 0;
  }
  // After "--" the first argument is taken as a file name even if it begins with a dash.
  if (argc > 1 && strcmp(argv[1], "--") == 0) first = 2;
  // A lone "-" passes as an ordinary file name, while any other leading dash here is an unknown
  // option.
  if (first >= argc || (first == 1 && argv[1][0] == '-' && argv[1][1] != '\0')) {
    fputs(kHelp, stderr);
    return 2;
  }
  int status = 0;
  for (int i = first; i < argc; ++i) {
    const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // Goes to standard output like the good results, so a reader of the output still finds a
      // line for this file.
      printf("%s\terror=\"%s\"\n", argv[i], strerror(errno));
      status = 1;
      continue;
    }
    const PageCounter::Result result = PageCounter::Count(fd);
    close(fd);
    printf("%s\tformat=%s\tpages=%ld\tcopies=%ld\tcopies-in-stream=%s", argv[i],
           PageCounter::Name(result.format), result.pages, result.copies,
           result.copiesInStream ? "yes" : "no");
    // A negative page count marks a stream that could not be counted; the reason is then added to
    // the line already begun.
    if (result.pages < 0) {
      printf("\twhy=\"%s\"", result.why.c_str());
      status = 1;
    }
    putchar('\n');
  }
  return status;
}
