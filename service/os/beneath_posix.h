#pragma once
// The descriptor side of beneath.h, for the other POSIX files of the seam.
#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "os/beneath.h"

namespace os::posix {

// Opens root/rel with open flags (O_NOFOLLOW and O_CLOEXEC are added) without following a link
// anywhere below root. A plain file with more than one name (a hard link to a file elsewhere) is
// refused. The caller owns the descriptor; opened, when given, gets what fstat said of it.
base::Result<int> openBeneath(const BeneathRoot& root, const std::string& rel, int flags, unsigned mode = 0,
                              struct stat* opened = nullptr);

}  // namespace os::posix
