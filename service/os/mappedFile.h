#pragma once
// A file read through a moving window of memory mapped from it: a server can hand the bytes to the
// network without copying them through a buffer of its own, and memory holds at most one window
// of the file however large it is (the 32-bit builds have 2 GiB of address space).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

class BeneathRoot;

class MappedFile {
public:
    // Opens path for reading; other processes may still read, write, rename and remove it.
    // With Link::refuse a symbolic link at path itself is not followed and the open fails (Linux;
    // on Windows the folders where this is asked are closed to other users and it is not checked).
    enum class Link { follow, refuse };
    static base::Result<MappedFile> Open(const std::string& path, Link last = Link::follow);
    // Opens root/rel the same way, refusing a link anywhere below root and a file with other
    // names (see beneath.h).
    static base::Result<MappedFile> OpenBeneath(const BeneathRoot& root, const std::string& rel);

    uint64_t size() const;
    // Last modification of the opened file, nanoseconds since 1970 (UTC).
    int64_t modifiedNs() const;

    // Up to n bytes from offset on, all within one window: valid until the next View or the end of
    // the object. Empty at or past the end, or when the window cannot be mapped.
    std::string_view View(uint64_t offset, size_t n);

    // Up to n bytes from offset on, read into memory of their own: for a few bytes, where mapping a
    // window would cost more than the read. Shorter at the end of the file, empty on failure.
    std::string ReadAt(uint64_t offset, size_t n) const;

    // The system's handle of the open file (a descriptor, or a HANDLE on Windows), for sending
    // parts of it without mapping them (see sendFile.h). Valid while this object or a copy lives.
    std::intptr_t NativeHandle() const;

    struct Impl;

private:
    explicit MappedFile(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Bytes of one window; a multiple of the mapping granularity of both systems.
inline constexpr uint64_t kMapWindow = 1 << 20;

}  // namespace os
