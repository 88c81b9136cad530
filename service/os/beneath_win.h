#pragma once
// The handle side of beneath.h, for the other Windows files of the seam.
#include <windows.h>

#include <string>

#include "base/error.h"
#include "os/beneath.h"

namespace os::win {

// Opens root/rel with CreateFileW's access, sharing, disposition and flags (the reparse point
// itself is opened, never followed) after every folder on the way has been checked and held, and
// refuses what turns out to be a reparse point, to lie elsewhere than root/rel, to answer to
// another name (a short 8.3 alias), or to be a file with more than one name (a hard link). The
// caller owns the handle.
base::Result<HANDLE> openBeneath(const BeneathRoot& root, const std::string& rel, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags);

// Gives the held cache root its access list: SYSTEM and Administrators full control, Users read
// and execute, each passed on to what is created inside, nothing inherited from above. Set on the
// folder alone through its handle (set is SetKernelObjectSecurity; tests see what is asked of
// it): a list spread over what is already inside would be carried through any junction there.
using SetKernelObjectSecurityFn = BOOL(WINAPI*)(HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR);
base::Result<> protectRoot(HANDLE folder, const std::string& shown, SetKernelObjectSecurityFn set);

}  // namespace os::win
