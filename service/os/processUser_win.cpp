/*
 * On Windows, reports no superuser and refuses every request to change account.
 */
#include "os/processUser.h"

namespace os {

bool runsAsSuperuser() { return false; }

base::Result<> becomeUser(const std::string& name) {
    return base::fail("user " + name + ": the service manager chooses the account on Windows");
}

}  // namespace os
