#pragma once
// The recovery actions of an installed service, set through the service manager's
// ChangeServiceConfig2W; the call is a parameter so that tests can see what is asked of it.
#include <windows.h>

#include "base/error.h"
#include "os/serviceHost.h"

namespace os::win {

using ChangeServiceConfig2Fn = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPVOID);

// Restarts after r.restartDelay for the first r.restarts failures, then no action; the failure
// count is reset after r.resetAfter. The actions also apply when the service stops itself with an
// error code, not only when its process dies, where the service manager knows that setting.
base::Result<> setRecovery(SC_HANDLE svc, const ServiceRecovery& r,
                           ChangeServiceConfig2Fn change = &ChangeServiceConfig2W);

}  // namespace os::win
