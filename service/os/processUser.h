#pragma once
// Which account a process runs as, and the step down from the superuser to another account. On
// Windows the service manager picks the account and neither applies.
#include <string>

#include "base/error.h"

namespace os {

// True when the process runs with the superuser's rights (Linux: effective user id 0).
bool runsAsSuperuser();

// Becomes the user name (its user id, group id and supplementary groups, for good), or fails.
base::Result<> becomeUser(const std::string& name);

}  // namespace os
