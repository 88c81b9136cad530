#include <windows.h>

#include "os/power.h"

namespace os {

bool onBattery() {
    SYSTEM_POWER_STATUS s{};
    if (!GetSystemPowerStatus(&s)) return false;
    return s.ACLineStatus == 0;  // 1 on mains, 255 when unknown (a desktop without a battery)
}

}  // namespace os
