#include "SystemGroups.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kvadm {

bool SystemGroups::Members(const std::string& group, std::vector<std::string>& members) {
  members.clear();
  // A directory service's groups can be large: the buffer grows on ERANGE.
  std::vector<char> buffer(16384);
  struct group entry;
  struct group* found = nullptr;
  int error;
  while ((error = getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
             ERANGE &&
         buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  if (error != 0 || found == nullptr) return false;
  for (char** member = entry.gr_mem; *member != nullptr; ++member) members.push_back(*member);
  const gid_t gid = entry.gr_gid;
  // Primary members are named only in the user database.
  setpwent();
  while (struct passwd* user = getpwent())
    if (user->pw_gid == gid) members.push_back(user->pw_name);
  endpwent();
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return true;
}

}  // namespace kvadm
