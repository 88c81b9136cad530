#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>

#include "base/strings.h"
#include "os/sendFile.h"
#include "os/tcpConnection.h"
#include "os/winText.h"

namespace os {

namespace {

struct Event {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Event() {
        if (h) CloseHandle(h);
    }
};

}  // namespace

// Client editions of Windows run two TransmitFile operations at a time and queue the rest, so a
// piece handed to a peer that has stopped reading (a paused player) would hold one of the two for
// the stall limit and hold back every other answer. A piece is therefore handed over only once
// the socket can take bytes, and pieces are small enough that a socket that can take bytes
// usually takes the whole piece at once.
//
// The accepted sockets are overlapped (the listening socket is made so), so each piece is sent as
// an overlapped operation whose end is awaited with the stall limit; a piece that is not taken in
// time is cancelled, and its end awaited, before the OVERLAPPED it uses goes away. The piece's
// place in the file is the OVERLAPPED offset; the file position is set too, for a system that reads
// from there.
base::Result<> sendFilePart(std::uintptr_t socket, const MappedFile& file, uint64_t offset, uint64_t length, int stallMs) {
    const SOCKET sock = SOCKET(socket);
    const HANDLE h = reinterpret_cast<HANDLE>(file.NativeHandle());
    Event done;
    if (!done.h) return base::fail("send file: " + win::errorText(GetLastError()));
    while (length > 0) {
        int ready = waitWritable(socket, std::max(stallMs, 0));
        if (ready < 0) return base::fail("send file: " + win::errorText(DWORD(WSAGetLastError())));
        if (ready == 0) return base::fail(base::cat("send file: the peer took nothing in ", stallMs, " ms"));
        DWORD piece = DWORD(std::min(length, kFilePiece));
        OVERLAPPED ov{};
        ov.Offset = DWORD(offset & 0xFFFFFFFFu);
        ov.OffsetHigh = DWORD(offset >> 32);
        ov.hEvent = done.h;
        ResetEvent(done.h);
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(offset);
        if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) return base::fail("send file: " + win::errorText(GetLastError()));
        if (!TransmitFile(sock, h, piece, 0, &ov, nullptr, 0)) {
            int err = WSAGetLastError();
            if (err != WSA_IO_PENDING && err != ERROR_IO_PENDING) return base::fail("send file: " + win::errorText(DWORD(err)));
        }
        DWORD sent = 0, flags = 0;
        if (WaitForSingleObject(done.h, DWORD(std::max(stallMs, 0))) != WAIT_OBJECT_0) {
            CancelIoEx(reinterpret_cast<HANDLE>(sock), &ov);
            WSAGetOverlappedResult(sock, &ov, &sent, TRUE, &flags);
            return base::fail(base::cat("send file: the peer took less than ", piece, " bytes in ", stallMs, " ms"));
        }
        if (!WSAGetOverlappedResult(sock, &ov, &sent, FALSE, &flags))
            return base::fail("send file: " + win::errorText(DWORD(WSAGetLastError())));
        if (sent == 0) return base::fail(base::cat("send file: the file ended at byte ", offset, ", ", length, " bytes early"));
        offset += sent;
        length -= sent;
    }
    return {};
}

}  // namespace os
