#pragma once
// Options of listening sockets that differ between the systems.
#include <cstdint>

namespace os {

// Before bind: the address can be bound again at once after a restart, but never shared with or
// taken over by another listener while this one holds it.
void setExclusiveListen(std::uintptr_t socket);

}  // namespace os
