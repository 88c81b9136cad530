#pragma once
// A helper program that the service starts and watches under another, unprivileged account: the
// classroom's LAN program, which faces the other PCs and must hold none of the service's rights.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

// Starts program with args under the account user: its user and primary group, no supplementary
// groups, standard input from the null device, the service's standard output and error, no other
// descriptor, and an end signal when the service ends. A service that does not run with the right
// to change accounts starts it under its own. The value is the process id.
// Windows: not done here; the LAN program is a service of its own there, and this is an error.
base::Result<int64_t> startAsUser(const std::string& user, const std::string& program, const std::vector<std::string>& args);

// Waits for the end of a process startAsUser started: its exit code, or an error naming the
// signal that ended it.
base::Result<int> waitEnd(int64_t pid);

// Asks that process to end.
void askToEnd(int64_t pid);

// Whether user may pass through every folder above path and read path itself (a folder): what
// bars the way, or nothing.
base::Result<> reachableBy(const std::string& user, const std::string& path);

// Whether user may read the file at path; the settings file must never be readable by the LAN
// program's account.
bool readableBy(const std::string& user, const std::string& path);

}  // namespace os
