#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/fileSync.h"

namespace os {

base::Result<> syncFile(std::FILE* f) {
    if (std::fflush(f) != 0) return base::fail(std::string("flush: ") + std::strerror(errno));
    if (::fsync(::fileno(f)) != 0) return base::fail(std::string("fsync: ") + std::strerror(errno));
    return {};
}

base::Result<> truncateFile(std::FILE* f, uint64_t size) {
    if (std::fflush(f) != 0) return base::fail(std::string("flush: ") + std::strerror(errno));
    if (::ftruncate(::fileno(f), off_t(size)) != 0) return base::fail(std::string("truncate: ") + std::strerror(errno));
    return {};
}

}  // namespace os
