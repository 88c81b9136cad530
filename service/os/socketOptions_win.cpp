#include <winsock2.h>

#include "os/socketOptions.h"

namespace os {

// Windows lets a later listener take over a port unless the first one asks for it alone.
void setExclusiveListen(std::uintptr_t socket) {
    BOOL yes = TRUE;
    setsockopt(SOCKET(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

}  // namespace os
