#pragma once
// The handle side of beneath.h, for the other Windows files of the seam.
#include <windows.h>

#include <string>

#include "base/error.h"

namespace os::win {

// Opens root/rel with CreateFileW's access, sharing, disposition and flags (the reparse point
// itself is opened, never followed) after every folder on the way has been checked and held, and
// refuses what turns out to be a reparse point or to lie elsewhere than root/rel. The caller owns
// the handle.
base::Result<HANDLE> openBeneath(const std::string& root, const std::string& rel, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags);

}  // namespace os::win
