#include <sys/socket.h>

#include "os/socketOptions.h"

namespace os {

// Without SO_REUSEPORT a second listener on the port fails; SO_REUSEADDR only skips TIME_WAIT.
void setExclusiveListen(std::uintptr_t socket) {
    int yes = 1;
    setsockopt(int(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace os
