#pragma once

#include <string>

// The device URI of a queue behind this backend, "kolvane:" followed by the
// printer's own URI ("kolvane:socket://10.0.0.5:9100"), and where the
// printer's own backend is. Value type; any thread.
class DeviceUri {
 public:
  // Splits `deviceUri` and finds the inner backend under `serverBin`/backend.
  // Returns false with a Portuguese text for CUPS's "ERROR:" line in `error`
  // when there is no inner URI, its scheme is not a URI scheme (or is this
  // backend's own), or no executable backend of that name exists.
  bool Parse(const std::string& deviceUri, const std::string& serverBin, std::string& error);

  // `uri` without the user information of its authority ("ipp://user:secret@
  // host/p" gives "ipp://host/p"): what may be shown, in a log line or in a
  // process's arguments that every local user can read.
  static std::string WithoutUserInfo(const std::string& uri);

  std::string inner;        // "socket://10.0.0.5:9100"
  std::string shown;        // inner without user information
  std::string scheme;       // "socket"
  std::string backendPath;  // "/usr/lib/cups/backend/socket"
};
