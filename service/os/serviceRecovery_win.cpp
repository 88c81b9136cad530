#include "os/serviceRecovery_win.h"

#include <vector>

#include "os/winText.h"

namespace os::win {

base::Result<> setRecovery(SC_HANDLE svc, const ServiceRecovery& r, ChangeServiceConfig2Fn change) {
    const DWORD delayMs = DWORD(std::chrono::milliseconds(r.restartDelay).count());
    std::vector<SC_ACTION> actions(size_t(r.restarts > 0 ? r.restarts : 0), SC_ACTION{SC_ACTION_RESTART, delayMs});
    // The last action repeats for every later failure: after the restarts, nothing.
    actions.push_back(SC_ACTION{SC_ACTION_NONE, 0});

    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = DWORD(r.resetAfter.count());
    fa.lpRebootMsg = nullptr;
    fa.lpCommand = nullptr;
    fa.cActions = DWORD(actions.size());
    fa.lpsaActions = actions.data();
    if (!change(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
        return base::fail("set failure actions: " + errorText(GetLastError()));

    // A service whose start fails reports the error and stops instead of dying: that is a failure
    // too. A service manager that does not know this setting (wine's) still restarts after a crash.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!change(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
        DWORD e = GetLastError();
        if (e != ERROR_INVALID_LEVEL) return base::fail("set failure actions flag: " + errorText(e));
    }
    return {};
}

}  // namespace os::win
