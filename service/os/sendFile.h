#pragma once
// Sends an answer's header lines and a stretch of an open file on a connection of the local HTTP
// service, the file straight from the system's file cache (sendfile on Linux, TransmitFile on
// Windows): the bytes are not copied through this process, and a reader that stops costs a timer,
// never a thread. Included only by the service's HTTP connection code.
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "os/mappedFile.h"

namespace os {

// Sends head, then length bytes of file from offset on, and calls done on the socket's executor.
// head leaves in the same packets as the file's first bytes. Fails when the connection fails, when
// the file ends before the stretch does (it was cut short since it was opened), and when the peer
// stops taking bytes (nothing taken for stall; on Windows through TransmitFile: a piece of
// kFilePiece bytes not taken within stall). After a failure part of the stretch may have been
// sent: the connection can only be closed. owner (the connection that holds socket) is kept until
// the sender's last handler has run, which may be after done: a timer that fired late still finds
// the socket it was set for. moved, when given, is told the bytes (header lines and file) each step
// has handed to the system.
void asyncSendFile(boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file, uint64_t offset,
                   uint64_t length, std::chrono::milliseconds stall, std::shared_ptr<void> owner,
                   std::function<void(base::Result<>)> done, std::function<void(uint64_t)> moved = {});

// Bytes handed to the system at once. Windows keeps each piece in one of the two operations a
// client edition runs at a time, so its pieces are smaller. Linux sends this much in one step
// before the other connections on the thread get their turn.
#ifdef _WIN32
inline constexpr uint64_t kFilePiece = 256 << 10;
#else
inline constexpr uint64_t kFilePiece = 4 << 20;
#endif

#ifdef _WIN32
// How a Windows system hands a file to a socket. Client editions (the classroom PCs) run two
// TransmitFile operations at a time across the whole system and queue the rest, so two peers that
// stop reading would hold up every other file answer: there the sender reads each piece itself
// (positioned reads into the I/O thread's one buffer) and sends what the socket takes at once,
// holding no bytes of its own between turns. Server editions have no such limit and keep
// TransmitFile.
enum class FileSendPath { transmitFile, readAndSend };
FileSendPath fileSendPathOfThisSystem();
void asyncSendFile(FileSendPath path, boost::asio::ip::tcp::socket& socket, std::string head, MappedFile file,
                   uint64_t offset, uint64_t length, std::chrono::milliseconds stall, std::shared_ptr<void> owner,
                   std::function<void(base::Result<>)> done, std::function<void(uint64_t)> moved = {});
#endif

}  // namespace os
