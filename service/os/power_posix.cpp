#include "os/power.h"

namespace os {

// The classroom's Linux PCs are desktops; the rule is asked of the Windows laptops.
bool onBattery() { return false; }

}  // namespace os
