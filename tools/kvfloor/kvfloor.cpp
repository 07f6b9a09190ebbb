// kvfloor: the least a relay of the agent's shape can cost, as a yardstick
// for the agent's own figures (scripts/bench.sh measures both side by side).
// It does what the agent must do for a job and nothing more: a listener
// thread accepts hook connections and queues them; one receiver serves them
// one at a time, reads the request, hands it to a sender thread and waits;
// the sender puts the job to the accounting server on one kept-open
// connection and wakes the receiver, which answers the hook and closes. The
// hand-offs are the agent's: a deque under a mutex plus a POSIX semaphore
// (listener to receiver, receiver to sender) and a semaphore (sender back to
// the receiver). Each job writes the six trace lines every job of the agent
// must write, one write(2) each, in the agent's trace format.
//
// With --replay it is the floor of the start-up replay instead: for every
// unsent record of a jobs file, one server round trip and one durable
// one-byte write (pwrite + fdatasync) of its sent mark; then the file is
// deleted, as the agent deletes it. With --through-sender as well, the
// records take the agent's design's way instead: each is handed to a sender
// thread and its answer handed back (the hand-offs above), and the sender
// writes the four trace lines a replayed job must write (its message's
// scratch socket's "create", "sending: ...", "destroy" and "closing: -1"):
// what is left between the agent and that floor is the agent's own.
//
// Plain POSIX and pthreads on purpose: it must not share the costs it is
// there to expose. Anything that goes wrong ends it with a message and
// status 1; it is a measuring peer, not a product.
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include "Thread.h"  // kThreadStackSize only: the floor links none of the runtime

namespace {

const char kHelp[] =
    "Usage: kvfloor [--port P] [--server-port P] [--log FILE]\n"
    "       kvfloor --replay FILE [--through-sender] [--server-port P] [--log FILE]\n"
    "\n"
    "The floor the agent is measured against: a minimal relay of the agent's\n"
    "shape. Registers once with the accounting server on 127.0.0.1:SERVER-PORT\n"
    "(REG<tab>4<tab>HOSTNAME), then listens on 127.0.0.1:PORT for the printing\n"
    "hook. Each ACC request is sent to the server as the agent sends it\n"
    "(ACC<tab>REG-ID<tab>FIELDS<tab>0) on one kept-open connection, and the\n"
    "hook is answered STATUS<tab>JOB-ID<tab>MESSAGE and the connection closed.\n"
    "Any other request is answered with an empty line. Every job writes six\n"
    "trace lines to the log FILE in the agent's trace format. Prints\n"
    "'kvfloor: listening on 127.0.0.1:PORT' once it accepts.\n"
    "\n"
    "  --port P         the hook port (default 7012)\n"
    "  --server-port P  the accounting server's port (default 7010)\n"
    "  --log FILE       the trace log, appended (default\n"
    "                   /var/log/kolvane/floor.log)\n"
    "  --replay FILE    instead: replay every unsent record of the jobs FILE\n"
    "                   (2049-byte records, sent flag then the request) with\n"
    "                   offline flag 1, marking each sent with a pwrite and an\n"
    "                   fdatasync; then delete FILE and sync its directory,\n"
    "                   print the count and exit\n"
    "  --through-sender with --replay: each record goes through a sender\n"
    "                   thread and back, as in the agent, and the sender\n"
    "                   writes four trace lines a record to the log FILE\n"
    "  --help           show this text\n"
    "\n"
    "Exit status: 0 after a replay; 1 on any failure; 2 on a usage error.\n";

[[noreturn]] void Die(const char* what) {
  fprintf(stderr, "kvfloor: %s: %s\n", what, strerror(errno));
  exit(1);
}

[[noreturn]] void DieWith(const std::string& what) {
  fprintf(stderr, "kvfloor: %s\n", what.c_str());
  exit(1);
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("send");
    sent += static_cast<size_t>(n);
  }
}

// Reads one line, its line feed included, into `line`; bytes after it stay
// in `pending` for the next call. Returns false at the end of the stream.
bool ReadLine(int fd, std::string& pending, std::string& line) {
  for (;;) {
    const size_t end = pending.find('\n');
    if (end != std::string::npos) {
      line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      return true;
    }
    char chunk[2048];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die("recv");
    if (n == 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
  }
}

// The events log's trace line, written at once in one write(2), as
//   kolvane:<tid>:[dd/mm HH:MM:SS]:<channel>:<text>\n
int logFd = -1;

void Trace(const char* channel, const std::string& text) {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char when[32];
  strftime(when, sizeof when, "%d/%m %H:%M:%S", &local);
  std::string line = "kolvane:" + std::to_string(syscall(SYS_gettid)) + ":[" + when + "]:" +
                     channel + ":" + text + "\n";
  if (write(logFd, line.data(), line.size()) < 0) Die("write to the log");
}

int Connect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    Die("connect to the accounting server");
  return fd;
}

// The accounting server's side: one kept-open connection and what is left
// of its last read. Used by one thread at a time.
struct Server {
  int fd = -1;
  std::string pending;
  long registrationId = 0;

  // Sends `message` and splits its reply line into `fields` (line feed
  // dropped); ends the program when the server closed or failed.
  void Exchange(const std::string& message, std::deque<std::string>& fields) {
    SendAll(fd, message);
    std::string line;
    if (!ReadLine(fd, pending, line)) DieWith("the accounting server closed the connection");
    line.pop_back();
    fields.clear();
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
  }

  // Connects and registers as the agent does, once.
  void Open(int port) {
    fd = Connect(port);
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) Die("gethostname");
    std::deque<std::string> fields;
    Exchange(std::string("REG\t4\t") + host + "\n", fields);
    if (fields.size() < 2 || strtol(fields[0].c_str(), nullptr, 10) != 0)
      DieWith("the accounting server refused the registration");
    registrationId = strtol(fields[1].c_str(), nullptr, 10);
  }

  // The agent's job message: the hook's fields (the request less "ACC<tab>"
  // and its line feed), framed with the registration id and offline flag.
  std::string JobMessage(const std::string& request, bool offline) const {
    const std::string fields = request.size() > 4 ? request.substr(4, request.size() - 5) : "";
    return "ACC\t" + std::to_string(registrationId) + "\t" + fields + (offline ? "\t1\n" : "\t0\n");
  }
};

// A first-in, first-out hand-off between two threads: a deque under a mutex,
// and a semaphore counting its entries.
template <typename T>
class Handoff {
 public:
  Handoff() {
    pthread_mutex_init(&mutex_, nullptr);
    sem_init(&count_, 0, 0);
  }
  void Push(T item) {
    pthread_mutex_lock(&mutex_);
    items_.push_back(item);
    pthread_mutex_unlock(&mutex_);
    sem_post(&count_);
  }
  T Take() {
    while (sem_wait(&count_) != 0) {
      if (errno != EINTR) Die("sem_wait");
    }
    pthread_mutex_lock(&mutex_);
    T item = items_.front();
    items_.pop_front();
    pthread_mutex_unlock(&mutex_);
    return item;
  }

 private:
  pthread_mutex_t mutex_;
  sem_t count_;
  std::deque<T> items_;
};

// A job on its way from the receiver to the sender and back.
struct Job {
  std::string request;  // the hook's request, line feed included
  short status = 0;
  long jobId = 0;
  std::string message;
  sem_t* done = nullptr;  // the receiver's: posted once the answer is in
  bool offline = false;   // a replayed job: offline flag 1
};

Server server;
int listenFd = -1;
Handoff<int> connections;
Handoff<Job*> jobs;

void* Listen(void*) {
  for (;;) {
    Trace("ConnectionStream", "waiting connection");
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) Die("accept");
    Trace("Socket", "attach: " + std::to_string(fd));
    connections.Push(fd);
  }
}

void* Receive(void*) {
  sem_t done;
  sem_init(&done, 0, 0);
  for (;;) {
    const int fd = connections.Take();
    std::string pending;
    std::string request;
    if (ReadLine(fd, pending, request)) {
      // The request keeps its line feed, as in the agent's trace line.
      Trace("AppBase", "request: " + request);
      std::string reply = "\n";
      if (request.compare(0, 4, "ACC\t") == 0) {
        Job job;
        job.request = request;
        job.done = &done;
        jobs.Push(&job);
        while (sem_wait(&done) != 0) {
          if (errno != EINTR) Die("sem_wait");
        }
        reply = std::to_string(job.status) + "\t" + std::to_string(job.jobId) + "\t" +
                job.message + "\n";
      }
      SendAll(fd, reply);
    }
    Trace("Socket", "destroy");
    Trace("Socket", "closing: " + std::to_string(fd));
    close(fd);
  }
}

void* Send(void*) {
  std::deque<std::string> fields;
  for (;;) {
    Job* job = jobs.Take();
    const bool offline = job->offline;
    // A replayed job's message is built in a scratch socket, whose lines the
    // agent writes for every record. Its closing lines are written before
    // the job is handed back: the replay may end the process at once after
    // its last record, and must find every line written.
    if (offline) Trace("Socket", "create");
    const std::string message = server.JobMessage(job->request, offline);
    Trace("KolvaneServer", "sending: " + message);
    server.Exchange(message, fields);
    // As the agent reads a reply: numbers as strtol reads them, the status
    // in 16 bits, missing fields empty.
    job->status = static_cast<short>(strtol(fields[0].c_str(), nullptr, 10));
    job->jobId = fields.size() > 1 ? strtol(fields[1].c_str(), nullptr, 10) : 0;
    job->message = fields.size() > 2 ? fields[2] : "";
    if (offline) {
      Trace("Socket", "destroy");
      Trace("Socket", "closing: -1");
    }
    sem_post(job->done);
  }
}

pthread_t Start(void* (*body)(void*)) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  pthread_t thread;
  const int result = pthread_create(&thread, &attributes, body, nullptr);
  pthread_attr_destroy(&attributes);
  if (result != 0) {
    errno = result;
    Die("pthread_create");
  }
  return thread;
}

int Relay(int port, int serverPort, const std::string& log) {
  logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (logFd < 0) Die(("open " + log).c_str());
  server.Open(serverPort);

  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) Die("socket");
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (listen(listenFd, 128) != 0) Die("listen");

  Start(Send);
  Start(Receive);
  const pthread_t listener = Start(Listen);
  printf("kvfloor: listening on 127.0.0.1:%d\n", port);
  fflush(stdout);
  pthread_join(listener, nullptr);  // it never ends: Die exits the process
  return 1;
}

int Replay(const std::string& path, int serverPort, bool throughSender, const std::string& log) {
  server.Open(serverPort);
  sem_t done;
  sem_init(&done, 0, 0);
  if (throughSender) {
    logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (logFd < 0) Die(("open " + log).c_str());
    Start(Send);
  }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Die(("open " + path).c_str());
  const off_t kRecord = 2049;
  char record[kRecord];
  std::deque<std::string> fields;
  long replayed = 0;
  for (off_t offset = 0; pread(fd, record, kRecord, offset) == kRecord; offset += kRecord) {
    if (record[0] != 0) continue;
    const std::string request(record + 1, strnlen(record + 1, kRecord - 1));
    if (throughSender) {
      Job job;
      job.request = request;
      job.done = &done;
      job.offline = true;
      jobs.Push(&job);
      while (sem_wait(&done) != 0) {
        if (errno != EINTR) Die("sem_wait");
      }
    } else {
      server.Exchange(server.JobMessage(request, true), fields);
    }
    if (pwrite(fd, "\1", 1, offset) != 1) Die("pwrite");
    if (fdatasync(fd) != 0) Die("fdatasync");
    ++replayed;
  }
  close(fd);
  if (unlink(path.c_str()) != 0) Die("unlink");
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || fsync(dir) != 0) Die("fsync of the directory");
  close(dir);
  printf("kvfloor: replayed %ld records\n", replayed);
  return 0;
}

bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || *text == '\0' || *end != '\0' || value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 7012;
  int serverPort = 7010;
  std::string log = "/var/log/kolvane/floor.log";
  std::string replay;
  bool throughSender = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--through-sender") {
      throughSender = true;
      continue;
    }
    const bool valued = arg == "--port" || arg == "--server-port" || arg == "--log" ||
                        arg == "--replay";
    if (!valued || i + 1 >= argc) {
      fprintf(stderr, "kvfloor: %s %s\nTry 'kvfloor --help'.\n",
              valued ? "no value for" : "unknown argument", arg.c_str());
      return 2;
    }
    const char* value = argv[++i];
    if ((arg == "--port" && !ParsePort(value, port)) ||
        (arg == "--server-port" && !ParsePort(value, serverPort))) {
      fprintf(stderr, "kvfloor: %s must be a port from 1 to 65535, not '%s'\n", arg.c_str(),
              value);
      return 2;
    }
    if (arg == "--log") log = value;
    if (arg == "--replay") replay = value;
  }
  return replay.empty() ? Relay(port, serverPort, log)
                        : Replay(replay, serverPort, throughSender, log);
}
