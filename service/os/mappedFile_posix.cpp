/*
 * Opens a regular file and serves its bytes either through one mapped window (View) or by pread
 * (ReadAt). Both ways of opening hand their descriptor to adopt, which notes size and time once;
 * later calls answer from those values. Copies of a MappedFile share one Impl, so a View through
 * one copy may replace the window that another copy's text points into.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/beneath_posix.h"
#include "os/mappedFile.h"

namespace os {

struct MappedFile::Impl {
    int fd = -1;
    uint64_t size = 0;
    int64_t modified = 0;
    void* map = nullptr;
    uint64_t mapAt = 0;
    size_t mapLen = 0;

    ~Impl() {
        if (map) ::munmap(map, mapLen);
        if (fd >= 0) ::close(fd);
    }
};

namespace {
// known: what fstat already said of fd, or nullptr.
base::Result<MappedFile::Impl*> adopt(std::shared_ptr<MappedFile::Impl>& impl, int fd, const std::string& path,
                                      const struct stat* known = nullptr) {
    // Stored before the checks, so that on a failing return the destructor of Impl closes the
    // descriptor.
    impl->fd = fd;
    struct stat st {};
    if (known)
        st = *known;
    else if (::fstat(impl->fd, &st) != 0)
        return base::fail("stat " + path + ": " + std::strerror(errno));
    // A folder can be opened read-only, and a pipe opens at once with O_NONBLOCK; both get this
    // far and are turned away here.
    if (!S_ISREG(st.st_mode)) return base::fail("open " + path + ": not a file");
    impl->size = uint64_t(st.st_size);
    impl->modified = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return impl.get();
}
}  // namespace

base::Result<MappedFile> MappedFile::Open(const std::string& path, Link last) {
    auto impl = std::make_shared<Impl>();
    // Not held up by a pipe or device lying where a file is expected.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (last == Link::refuse ? O_NOFOLLOW : 0));
    if (fd < 0) return base::fail("open " + path + ": " + std::strerror(errno));
    if (auto r = adopt(impl, fd, path); !r) return std::unexpected(r.error());
    return MappedFile(std::move(impl));
}

base::Result<MappedFile> MappedFile::OpenBeneath(const BeneathRoot& root, const std::string& rel) {
    auto impl = std::make_shared<Impl>();
    struct stat st {};
    auto fd = posix::openBeneath(root, rel, O_RDONLY | O_NONBLOCK, 0, &st);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = adopt(impl, *fd, root.path() + "/" + rel, &st); !r) return std::unexpected(r.error());
    return MappedFile(std::move(impl));
}

uint64_t MappedFile::size() const { return impl_->size; }

int64_t MappedFile::modifiedNs() const { return impl_->modified; }

std::string MappedFile::ReadAt(uint64_t offset, size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(impl_->fd, out.data() + got, n - got, off_t(offset + got));
        // A signal only repeats the read. End of file and other errors end the loop, and the bytes
        // read until then are kept.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    out.resize(got);
    return out;
}

std::intptr_t MappedFile::NativeHandle() const { return impl_->fd; }

std::string_view MappedFile::View(uint64_t offset, size_t n) {
    Impl& m = *impl_;
    if (offset >= m.size || n == 0) return {};
    // Offsets inside the current window reuse it, so reading on in small steps maps once per
    // window.
    if (!m.map || offset < m.mapAt || offset >= m.mapAt + m.mapLen) {
        if (m.map) ::munmap(m.map, m.mapLen);
        m.map = nullptr;
        // mmap takes only page-aligned offsets, so the window starts at a multiple of kMapWindow.
        // With a size of 1,600,000 and offset 1,500,000, the window starts at 1,048,576 and is
        // 551,424 long; the text starts 451,424 into it and has at most 100,000 bytes.
        m.mapAt = offset - offset % kMapWindow;
        m.mapLen = size_t(std::min<uint64_t>(kMapWindow, m.size - m.mapAt));
        // Populated at once: the window is about to be read from start to end.
        void* p = ::mmap(nullptr, m.mapLen, PROT_READ, MAP_SHARED | MAP_POPULATE, m.fd, off_t(m.mapAt));
        if (p == MAP_FAILED) return {};
        m.map = p;
    }
    size_t at = size_t(offset - m.mapAt);
    return std::string_view(static_cast<const char*>(m.map) + at, std::min(n, m.mapLen - at));
}

}  // namespace os
