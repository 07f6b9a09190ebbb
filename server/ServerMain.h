#pragma once

namespace kvserver {

// kolvaneserver's whole run: the command line, the configuration, the
// store, the listening socket, signals, readiness, the loop. Returns the exit
// status: 0 after a SIGTERM or SIGINT stop, 1 when the server cannot start,
// 2 on a usage error. Main thread only; once per process (it installs signal
// handlers).
int ServerMain(int argc, char** argv);

}  // namespace kvserver
