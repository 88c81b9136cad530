#pragma once
// A helper program that the service starts and watches under another, unprivileged account: the
// classroom's LAN program, which faces the other PCs and must hold none of the service's rights.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

struct EnvVar {
    std::string name, value;
};

// Starts program with args under the account user: its user and primary group, no supplementary
// groups, standard input from the null device, the service's standard output and error, no other
// descriptor, and an end signal when the service ends. A service that does not run with the right
// to change accounts starts it under its own. The environment is the service's, with env added
// (replacing a variable of the same name): what the program must get but nobody may read on its
// command line. The value is the process id.
// Windows: not done here; the LAN program is a service of its own there, and this is an error.
base::Result<int64_t> startAsUser(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<EnvVar>& env = {});

// The started program's side of env: the value of the variable name, which is then gone from the
// process's environment, its text overwritten where the system shows a process's first
// environment to others (Linux: /proc/PID/environ). Nothing when the variable is not set.
std::optional<std::string> takeEnvironment(const std::string& name);

// Whether the system has an account of that name (Linux); false on Windows, where the service
// manager chooses the account.
bool userExists(const std::string& name);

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
