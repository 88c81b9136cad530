/*
 * Reads a file through a file mapping, of which one window is in view at a time, or by positioned
 * ReadFile calls. Both ways of opening pass their handle to adopt, which notes size and time and
 * creates the mapping that View later takes its windows from. Copies share one Impl and so one
 * window: a View through one copy can end the text another still holds.
 */
#include <windows.h>

#include <algorithm>

#include "os/beneath_win.h"
#include "os/mappedFile.h"
#include "os/winText.h"

namespace os {

struct MappedFile::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;  // none for an empty file
    uint64_t size = 0;
    int64_t modified = 0;
    void* view = nullptr;
    uint64_t viewAt = 0;
    size_t viewLen = 0;

    ~Impl() {
        if (view) UnmapViewOfFile(view);
        if (mapping) CloseHandle(mapping);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

namespace {
base::Result<MappedFile::Impl*> adopt(std::shared_ptr<MappedFile::Impl>& impl, HANDLE file, const std::string& path) {
    // Impl owns the handle from here on, so the failing returns below need no CloseHandle.
    impl->file = file;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(impl->file, &info)) return base::fail("stat " + path + ": " + win::errorText(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::fail("open " + path + ": not a file");
    impl->size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // 100-nanosecond ticks since 1601.
    int64_t ticks = int64_t((uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime);
    // The constant is 1970-01-01 in these ticks. One second after it the difference is 10,000,000
    // ticks, which times 100 gives 1,000,000,000 ns.
    impl->modified = (ticks - 116444736000000000LL) * 100;
    // Windows refuses to map a file of length zero. Such a file still opens, and View answers
    // empty because mapping stays null.
    if (impl->size > 0) {
        impl->mapping = CreateFileMappingW(impl->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!impl->mapping) return base::fail("map " + path + ": " + win::errorText(GetLastError()));
    }
    return impl.get();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}  // namespace

base::Result<MappedFile> MappedFile::Open(const std::string& path, Link) {
    auto impl = std::make_shared<Impl>();
    HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail("open " + path + ": " + win::errorText(GetLastError()));
    if (auto r = adopt(impl, h, path); !r) return std::unexpected(r.error());
    return MappedFile(std::move(impl));
}

base::Result<MappedFile> MappedFile::OpenBeneath(const BeneathRoot& root, const std::string& rel) {
    auto impl = std::make_shared<Impl>();
    auto h = win::openBeneath(root, rel, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    if (!h) return std::unexpected(h.error());
    if (auto r = adopt(impl, *h, root.path() + "/" + rel); !r) return std::unexpected(r.error());
    return MappedFile(std::move(impl));
}

uint64_t MappedFile::size() const { return impl_->size; }

int64_t MappedFile::modifiedNs() const { return impl_->modified; }

std::string MappedFile::ReadAt(uint64_t offset, size_t n) const {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        // The offset travels in two 32-bit halves: 5 GiB (5,368,709,120) becomes OffsetHigh 1 and
        // Offset 1,073,741,824.
        OVERLAPPED at{};
        at.Offset = DWORD((offset + got) & 0xFFFFFFFFu);
        at.OffsetHigh = DWORD((offset + got) >> 32);
        DWORD r = 0;
        // ReadFile counts in 32 bits, so a larger request is read in pieces of at most 1 MiB. A
        // failure or the end of the file stops the loop with what was read so far.
        if (!ReadFile(impl_->file, out.data() + got, DWORD(std::min<size_t>(n - got, 1 << 20)), &r, &at) || r == 0) break;
        got += r;
    }
    out.resize(got);
    return out;
}

std::intptr_t MappedFile::NativeHandle() const { return reinterpret_cast<std::intptr_t>(impl_->file); }

std::string_view MappedFile::View(uint64_t offset, size_t n) {
    Impl& m = *impl_;
    if (offset >= m.size || n == 0 || !m.mapping) return {};
    if (!m.view || offset < m.viewAt || offset >= m.viewAt + m.viewLen) {
        if (m.view) UnmapViewOfFile(m.view);
        // Cleared before mapping again, so that after a failure neither the next View nor the
        // destructor unmaps the old address a second time.
        m.view = nullptr;
        m.viewAt = offset - offset % kMapWindow;
        // A read-only view cannot reach past the end of the file, so the last window is shorter.
        // With a size of 2,500,000 and offset 2,200,000, it starts at 2,097,152 and holds 402,848
        // bytes, of which 300,000 lie at or after the offset.
        m.viewLen = size_t(std::min<uint64_t>(kMapWindow, m.size - m.viewAt));
        m.view = MapViewOfFile(m.mapping, FILE_MAP_READ, DWORD(m.viewAt >> 32), DWORD(m.viewAt & 0xFFFFFFFFu), m.viewLen);
        if (!m.view) return {};
    }
    size_t at = size_t(offset - m.viewAt);
    return std::string_view(static_cast<const char*>(m.view) + at, std::min(n, m.viewLen - at));
}

}  // namespace os
