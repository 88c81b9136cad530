#pragma once
// Whether the PC runs on its battery: a laptop that does must not spend it serving others.

namespace os {

// True while the PC draws on its battery; false on mains power, and where the system cannot tell.
bool onBattery();

}  // namespace os
