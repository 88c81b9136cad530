#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/fileAccess.h"

namespace os {

base::Result<> restrictToAdmins(const std::string& path) {
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
        return base::fail("restrict access to " + path + ": " + std::strerror(errno));
    return {};
}

base::Result<std::FILE*> createForAdmins(const std::string& path) {
    // O_EXCL also refuses a link of that name, dangling or not, rather than follow it. The umask
    // can only take bits from the mode, never add any.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return base::fail("create " + path + ": " + std::strerror(errno));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        int e = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return base::fail("open " + path + ": " + std::strerror(e));
    }
    return f;
}

}  // namespace os
