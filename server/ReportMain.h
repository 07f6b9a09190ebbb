#pragma once

namespace kvserver {

// kolvanereport's whole run: the command line, the store the server's
// configuration names, the listening socket, readiness (sd_notify), and the
// loop until SIGTERM or SIGINT. Returns the exit status: 0 after a stop, 1
// when it cannot start, 2 on a usage error. Main thread only; once per
// process (it blocks the stop signals to read them from a signalfd).
int ReportMain(int argc, char** argv);

}  // namespace kvserver
