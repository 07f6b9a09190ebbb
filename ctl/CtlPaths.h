#pragma once

#include <string>

// Where kolvanectl looks: the agent's fixed paths. Tests point it elsewhere.
struct CtlPaths {
  std::string config = "/etc/opt/kolvane/client.conf";
  // The agent holds an exclusive lock on this file for its whole life and
  // writes its pid into it. /var/run is /run on Debian.
  std::string pidFile = "/var/run/kolvaneclient.pid";
  std::string jobs = "/var/log/kolvane/jobs.log";
  // Records the replay could not read, copied there byte for byte.
  std::string damaged = "/var/log/kolvane/jobs.damaged";
  // What of the damaged-records file the administrator has acknowledged
  // (kolvanectl ack-damaged; see DamagedAck).
  std::string damagedAck = "/var/log/kolvane/jobs.damaged.ack";
  // Where process information is read (the agent's open files).
  std::string procRoot = "/proc";
  // The events log's configured path; the generations written are derived
  // from it (events_0.log is the newest).
  std::string events = "/var/log/kolvane/events.log";
  // How long the accounting server may take to accept a connection.
  int connectTimeoutMs = 5000;
};
