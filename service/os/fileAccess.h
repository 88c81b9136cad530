#pragma once
// Access to files that hold secrets (setting.ini with the buckets' key secrets).
#include <string>

#include "base/error.h"

namespace os {

// Leaves the file to the system and the administrators only. Windows: a protected access list
// (nothing inherited from the folder) with full control for SYSTEM and Administrators and no entry
// for anyone else; the service, which runs as LocalSystem, keeps reading it. Linux: mode 0600,
// for the owner alone (root, who installs and runs the service).
base::Result<> restrictToAdmins(const std::string& path);

}  // namespace os
