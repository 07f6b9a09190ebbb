#pragma once

#include <thread>

#include "Server.h"

// The server's event loop in this test process, on its own thread, listening
// on a free port of 127.0.0.1 (the test's private network). Stopped and
// joined by the destructor. Built and destroyed on the test's thread.
class ServerThread {
 public:
  ServerThread(kvserver::Storage& storage, const kvserver::Server::Settings& settings)
      : server_(storage, settings), port_(server_.Listen("127.0.0.1", 0)) {
    thread_ = std::thread([this] { server_.Run(); });
  }
  ~ServerThread() {
    server_.Stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  kvserver::Server server_;
  int port_;
  std::thread thread_;
};
