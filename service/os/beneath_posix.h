#pragma once
// The descriptor side of beneath.h, for the other POSIX files of the seam.
#include <string>

#include "base/error.h"

namespace os::posix {

// Opens root/rel with open flags (O_NOFOLLOW and O_CLOEXEC are added) without following a link
// anywhere below root. The caller owns the descriptor.
base::Result<int> openBeneath(const std::string& root, const std::string& rel, int flags, unsigned mode = 0);

}  // namespace os::posix
