#include <windows.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "os/fileSync.h"
#include "os/winText.h"

namespace os {

base::Result<> syncFile(std::FILE* f) {
    if (std::fflush(f) != 0) return base::fail(std::string("flush: ") + std::strerror(errno));
    auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (h == INVALID_HANDLE_VALUE) return base::fail("flush: no handle");
    if (!FlushFileBuffers(h)) return base::fail("flush: " + win::errorText(GetLastError()));
    return {};
}

// The cache manager writes a file's pages out on its own within seconds; the sync waits for what is left.
void startWriteback(std::FILE*, uint64_t, uint64_t) {}

base::Result<> truncateFile(std::FILE* f, uint64_t size) {
    if (std::fflush(f) != 0) return base::fail(std::string("flush: ") + std::strerror(errno));
    // _chsize_s keeps the descriptor's position; appends still go to the (new) end.
    if (errno_t e = _chsize_s(_fileno(f), int64_t(size)); e != 0) return base::fail(std::string("truncate: ") + std::strerror(e));
    return {};
}

}  // namespace os
