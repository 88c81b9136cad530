#pragma once
// Access to files that hold secrets (setting.ini with the buckets' key secrets).
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// Leaves the file to the system and the administrators only. Windows: a protected access list
// (nothing inherited from the folder) with full control for SYSTEM and Administrators and no entry
// for anyone else; the service, which runs as LocalSystem, keeps reading it. Linux: mode 0600,
// for the owner alone (root, who installs and runs the service).
base::Result<> restrictToAdmins(const std::string& path);

// Creates path for writing with that same access from its first moment, so that no other user can
// open it between its creation and its restriction and keep reading what is then written. A file
// or link of that name already there is an error (Windows CREATE_NEW, Linux O_EXCL).
base::Result<std::FILE*> createForAdmins(const std::string& path);

// Puts text into path by way of path + ".new", created by createForAdmins, written, on the disk,
// and renamed over path: a reader finds the old file or the whole new one, never a part, and the
// new file is the system's and the administrators' alone from the start. A ".new" left by an
// earlier run is removed first (a link of that name itself, never what it points to).
base::Result<> replaceForAdmins(const std::string& path, std::string_view text);

// The file at path made anew with its own content by replaceForAdmins: a handle that another user
// opened on it while it was still readable keeps only the old file, and what is written into the
// settings afterwards never reaches it.
base::Result<> remakeForAdmins(const std::string& path);

}  // namespace os
