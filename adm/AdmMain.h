#pragma once

namespace kvadm {

// kolvaneadm's whole run: global options (--config, --database, --help),
// the store the configuration names, then one AdmCommand. Returns the exit
// status: 0 done, 1 the store failed (nothing kept), 2 a usage error. Main
// thread only.
int AdmMain(int argc, char** argv);

}  // namespace kvadm
