#pragma once
// Sends a stretch of an open file on a connected socket straight from the system's file cache
// (sendfile on Linux, TransmitFile on Windows): the bytes are not copied through this process, so
// serving a file costs neither the copy nor memory that grows with the file.
#include <cstdint>

#include "base/error.h"
#include "os/mappedFile.h"

namespace os {

// Sends length bytes of file from offset on. Fails when the connection fails, when the file ends
// before the stretch does (it was cut short since it was opened), and when the peer stops taking
// bytes: nothing taken for stallMs milliseconds (on Windows: a piece of kFilePiece bytes not taken
// within stallMs). After a failure part of the stretch may have been sent: the connection can only
// be closed.
base::Result<> sendFilePart(std::uintptr_t socket, const MappedFile& file, uint64_t offset, uint64_t length, int stallMs);

// Bytes handed to the system at once where a call must finish within the stall limit. Windows
// keeps each piece in one of the two operations a client edition runs at a time, so its pieces
// are smaller.
#ifdef _WIN32
inline constexpr uint64_t kFilePiece = 256 << 10;
#else
inline constexpr uint64_t kFilePiece = 1 << 20;
#endif

}  // namespace os
