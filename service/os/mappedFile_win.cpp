#include <windows.h>

#include <algorithm>

#include "os/mappedFile.h"
#include "os/winText.h"

namespace os {

struct MappedFile::Impl {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;  // none for an empty file
    uint64_t size = 0;
    void* view = nullptr;
    uint64_t viewAt = 0;
    size_t viewLen = 0;

    ~Impl() {
        if (view) UnmapViewOfFile(view);
        if (mapping) CloseHandle(mapping);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

base::Result<MappedFile> MappedFile::Open(const std::string& path) {
    auto impl = std::make_shared<Impl>();
    impl->file = CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (impl->file == INVALID_HANDLE_VALUE) return base::fail("open " + path + ": " + win::errorText(GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(impl->file, &info)) return base::fail("stat " + path + ": " + win::errorText(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return base::fail("open " + path + ": not a file");
    impl->size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (impl->size > 0) {
        impl->mapping = CreateFileMappingW(impl->file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (!impl->mapping) return base::fail("map " + path + ": " + win::errorText(GetLastError()));
    }
    return MappedFile(std::move(impl));
}

uint64_t MappedFile::size() const { return impl_->size; }

std::string_view MappedFile::View(uint64_t offset, size_t n) {
    Impl& m = *impl_;
    if (offset >= m.size || n == 0 || !m.mapping) return {};
    if (!m.view || offset < m.viewAt || offset >= m.viewAt + m.viewLen) {
        if (m.view) UnmapViewOfFile(m.view);
        m.view = nullptr;
        m.viewAt = offset - offset % kMapWindow;
        m.viewLen = size_t(std::min<uint64_t>(kMapWindow, m.size - m.viewAt));
        m.view = MapViewOfFile(m.mapping, FILE_MAP_READ, DWORD(m.viewAt >> 32), DWORD(m.viewAt & 0xFFFFFFFFu), m.viewLen);
        if (!m.view) return {};
    }
    size_t at = size_t(offset - m.viewAt);
    return std::string_view(static_cast<const char*>(m.view) + at, std::min(n, m.viewLen - at));
}

}  // namespace os
