#pragma once

#include <string>
#include <vector>

namespace kvadm {

// The members of a group in the system's user and group databases (NSS:
// /etc/group and /etc/passwd, or a directory service): the users it lists,
// and the users whose primary group it is. One thread at a time in a
// process: the user database is read through its one getpwent cursor.
class SystemGroups {
 public:
  // The group's members, sorted, without repeats. Returns false when the
  // system knows no such group.
  static bool Members(const std::string& group, std::vector<std::string>& members);
};

}  // namespace kvadm
