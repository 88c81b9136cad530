/*
 * Replaces a restricted file as a whole: the new text goes into a fresh sibling file, is synced
 * and closed, and only then takes the old name. A failure once the sibling exists removes it and
 * leaves the old file in place. Remaking a file is the same replacement fed with the file's own
 * content.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "os/fileAccess.h"
#include "os/fileSync.h"
#include "os/paths.h"

namespace os {

base::Result<> replaceForAdmins(const std::string& path, std::string_view text) {
    const std::string temp = path + ".new";
    std::error_code ec;
    // Whatever lies under the temporary name is not ours to write into: it goes, and the new file
    // is made where nobody can hold it open.
    std::filesystem::remove(toPath(temp), ec);
    // A missing temporary file is no error: remove() then returns false and leaves ec clear.
    if (ec) return base::fail("remove " + temp + ": " + ec.message());
    auto f = createForAdmins(temp);
    if (!f) return std::unexpected(f.error());
    const bool written = std::fwrite(text.data(), 1, text.size(), *f) == text.size();
    auto synced = written ? syncFile(*f) : base::Result<>(base::fail("short write"));
    // Closed even after a failed write or sync, so the stream is released before the file is
    // removed or renamed.
    const bool closed = std::fclose(*f) == 0;
    if (!synced || !closed) {
        std::filesystem::remove(toPath(temp), ec);
        return base::fail("write " + temp + ": " + (synced ? std::string("close failed") : synced.error().text));
    }
    if (auto r = replaceFile(temp, path); !r) {
        std::filesystem::remove(toPath(temp), ec);
        return std::unexpected(r.error());
    }
    return {};
}

base::Result<> remakeForAdmins(const std::string& path) {
    std::ifstream in(toPath(path), std::ios::binary);
    if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return base::fail("read " + path + ": " + std::strerror(errno));
    // Windows will not replace a file that is still open without delete sharing, so the reader
    // goes first.
    in.close();
    return replaceForAdmins(path, text.str());
}

}  // namespace os
