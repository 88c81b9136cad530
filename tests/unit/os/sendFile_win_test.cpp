// Header lines and stretches of a file sent on a TCP connection by both of Windows' ways (under
// wine here): through TransmitFile, as server editions send, and through the sender's own reads
// and sends, as client editions do. The bytes that arrive, a file that ends early, a peer that stops
// reading.
#include <gtest/gtest.h>

#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "os/sendFile.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Three whole map windows and a tail of 12345 bytes, so the file's end falls inside a window
// rather than on its edge.
constexpr uint64_t kSize = 3 * os::kMapWindow + 12345;

// Built once, on the first call, and then shared by reference. The file written in SetUp and the
// expected bytes therefore come from one string.
const std::string& content() {
    static const std::string s = [] {
        std::string c(size_t(kSize), '\0');
        // The product repeats every 256 bytes, and the shift adds one for each 512, so
        // neighbouring blocks differ: byte 0 is 0, byte 256 is 0 again, byte 512 is 1.
        for (size_t i = 0; i < c.size(); ++i) c[i] = char(i * 131 + (i >> 9));
        return c;
    }();
    return s;
}

std::string expected(uint64_t offset, uint64_t length) { return content().substr(size_t(offset), size_t(length)); }

// The parameter picks the way of sending, and each test below runs once for each value of it.
class SendFile : public ::testing::TestWithParam<os::FileSendPath> {
protected:
    void SetUp() override {
        path = fs::temp_directory_path() / ("halden-sendfile-" + std::to_string(GetCurrentProcessId()));
        // Binary mode keeps line feeds in the content from being widened to two bytes. The
        // temporary stream is closed at the end of the statement, so the file is complete before a
        // test opens it.
        std::ofstream(path, std::ios::binary) << content();
    }
    void TearDown() override { fs::remove(path); }

    // A loopback connection: the sender's end on ioc, the reader's on a context of its own.
    void connect(int bufferBytes = 0) {
        // Port 0 lets the system choose a free port. One thread can connect first and accept
        // afterwards, because the listening socket completes the connection on its own.
        tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        farEnd.connect(a.local_endpoint());
        a.accept(nearEnd);
        if (bufferBytes > 0) {
            // With small buffers at both ends the system cannot swallow a large part of the file
            // while nobody reads.
            farEnd.set_option(asio::socket_base::receive_buffer_size(bufferBytes));
            nearEnd.set_option(asio::socket_base::send_buffer_size(bufferBytes));
        }
    }
    // Everything the farEnd end receives until the nearEnd end closes.
    std::future<std::string> drain() {
        // The future's destructor waits for this thread, so nearEnd has to be closed before the
        // future is read or dropped; otherwise the read below never ends.
        return std::async(std::launch::async, [this] {
            std::string got;
            char buf[65536];
            boost::system::error_code ec;
            for (size_t n; (n = farEnd.read_some(asio::buffer(buf), ec)) > 0 && !ec;) got.append(buf, n);
            return got;
        });
    }
    base::Result<> send(const os::MappedFile& file, uint64_t offset, uint64_t length, std::chrono::milliseconds stall,
                        std::string head = "") {
        // Starts as a failure, so a handler that is never called shows up as one.
        base::Result<> out = base::fail("never ended");
        os::asyncSendFile(GetParam(), nearEnd, std::move(head), file, offset, length, stall, nullptr,
                          [&](base::Result<> r) { out = std::move(r); });
        // A context that has run out of work stays stopped, and without this the second send of a
        // test would return at once with nothing done.
        ioc.restart();
        ioc.run();
        return out;
    }

    fs::path path;
    asio::io_context ioc;
    asio::io_context farIoc;
    // The sockets are declared after their contexts and so are destroyed before them, as asio
    // requires.
    tcp::socket nearEnd{ioc};
    tcp::socket farEnd{farIoc};
};

}  // namespace

TEST_P(SendFile, TheStretchArrivesAsItIsInTheFile) {
    // The second stretch starts 7 bytes before the first multiple of kFilePiece and ends 93 bytes
    // past the sixth, so it crosses six such boundaries.
    struct Case {
        const char* name;
        uint64_t offset, length;
        std::string head;
    } cases[] = {
        {"whole file", 0, kSize, ""},
        {"from the middle, across pieces, after header lines", os::kFilePiece - 7, 5 * os::kFilePiece + 100,
         "HTTP/1.1 200 OK\r\nContent-Length: 1310820\r\n\r\n"},
        {"last byte", kSize - 1, 1, ""},
        {"header lines only", 500, 0, "HTTP/1.1 204 No Content\r\n\r\n"},
    };
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect();
        auto got = drain();
        auto r = send(*file, c.offset, c.length, 5s, c.head);
        EXPECT_TRUE(r) << r.error().text;
        // Closing the sender's end is what ends the reader, so it comes before get().
        nearEnd.close();
        std::string body = got.get();
        EXPECT_EQ(body.size(), c.head.size() + c.length);
        EXPECT_TRUE(body == c.head + expected(c.offset, c.length));
        // Both sockets must be closed before the next round, since accept refuses a socket that is
        // still open.
        farEnd.close();
    }
}

TEST_P(SendFile, AStretchPastTheFilesEndFailsAfterItsLastByte) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    connect();
    auto got = drain();
    // Asks for 5000 bytes where the file has 1000 left: those 1000 must arrive before the failure
    // is reported.
    auto r = send(*file, kSize - 1000, 5000, 5s);
    nearEnd.close();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("ended"), std::string::npos) << r.error().text;
    EXPECT_TRUE(got.get() == expected(kSize - 1000, 1000));
}

TEST_P(SendFile, APeerThatStopsReadingIsGivenUpAtTheStallLimit) {
    auto file = os::MappedFile::Open(path.string());
    ASSERT_TRUE(file) << file.error().text;
    connect(16 * 1024);
    const auto start = std::chrono::steady_clock::now();
    // No reader is started here, so the send gets stuck once the small buffers are full.
    auto r = send(*file, 0, kSize, 200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("the peer took"), std::string::npos) << r.error().text;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
}

INSTANTIATE_TEST_SUITE_P(BothWays, SendFile,
                         ::testing::Values(os::FileSendPath::transmitFile, os::FileSendPath::readAndSend),
                         [](const auto& info) {
                             // These become the last part of the test names, where gtest takes
                             // only letters, digits and underscores.
                             return std::string(info.param == os::FileSendPath::transmitFile ? "TransmitFile"
                                                                                             : "ReadAndSend");
                         });
