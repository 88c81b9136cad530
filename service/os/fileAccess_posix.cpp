#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "os/fileAccess.h"

namespace os {

base::Result<> restrictToAdmins(const std::string& path) {
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
        return base::fail("restrict access to " + path + ": " + std::strerror(errno));
    return {};
}

}  // namespace os
