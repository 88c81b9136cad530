/*
 * Moves a stream's data to the disk, or cuts the file, through its descriptor. Each function
 * flushes the stdio buffer first, since the kernel calls that follow know nothing of bytes still
 * held there.
 */
#include <fcntl.h>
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

void startWriteback(std::FILE* f, uint64_t from, uint64_t length) {
    if (std::fflush(f) != 0) return;  // the error stays with the stream, for the sync to report
    (void)::sync_file_range(::fileno(f), off_t(from), off_t(length), SYNC_FILE_RANGE_WRITE);
}

base::Result<> truncateFile(std::FILE* f, uint64_t size) {
    // Bytes left in the buffer would otherwise be written after the cut and could lengthen the
    // file again.
    if (std::fflush(f) != 0) return base::fail(std::string("flush: ") + std::strerror(errno));
    if (::ftruncate(::fileno(f), off_t(size)) != 0) return base::fail(std::string("truncate: ") + std::strerror(errno));
    return {};
}

}  // namespace os
