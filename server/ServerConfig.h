#pragma once

#include <string>

#include "Server.h"

namespace kvserver {

// /etc/kolvane-server/server.conf: "key = value" lines, '#' comments, blank
// lines ignored. Every key is optional; an unknown key or a bad value is an
// error (a typo must not silently fall back to a default). Any thread.
//
//   listen = 0.0.0.0            address to listen on (IPv4)
//   port = 7000
//   database = /var/lib/kolvane-server/accounting.db
//   log = /var/log/kolvane-server/events.log   (empty: standard error only)
//   dedup_window_days = 90      how long a job is remembered for exactly-once
//   period = monthly            daily | weekly | monthly
//   max_connections = 20000
//   max_per_address = 256
//   rate = 200                  requests a second per connection
//   burst = 1000
//   line_timeout_seconds = 30   how long a half-sent line may wait for its end
struct ServerConfig {
  static constexpr const char* kDefaultPath = "/etc/kolvane-server/server.conf";
  // Longest configuration file read.
  static constexpr size_t kMaxBytes = 65536;

  std::string listen = "0.0.0.0";
  int port = 7000;  // the agent's own default for the server
  std::string database = "/var/lib/kolvane-server/accounting.db";
  std::string log = "/var/log/kolvane-server/events.log";
  Server::Settings server;

  // Returns false, with `error` naming the line, on a bad line.
  bool Parse(const std::string& text, std::string& error);
  // Reads and parses `path`. A missing file leaves the defaults (`missing`
  // set); returns false, with `error`, when it cannot be read or parsed.
  bool Load(const std::string& path, bool& missing, std::string& error);
};

}  // namespace kvserver
