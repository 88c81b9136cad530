// What the client editions' file sender costs against TransmitFile (Windows; make bench runs it
// under wine): a 200 MiB file sent whole over loopback by each way to a reader that takes it as fast
// as it can, best of a few rounds each, in MiB/s, and their ratio. Both ways run in the same run on
// the same file. Ends with 1 when a send fails; the ratio has no goal: it is what the cap of two
// TransmitFile operations at a time on client editions costs to avoid.
#include <winsock2.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "os/sendFile.h"

namespace asio = boost::asio;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSize = 200ull << 20;
constexpr int kRounds = 3;

// MiB/s of one whole send of file by path, or a negative number when it failed.
double sendOnce(os::FileSendPath path, const os::MappedFile& file) {
    asio::io_context ioc, farIoc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket sender(ioc), reader(farIoc);
    reader.connect(a.local_endpoint());
    a.accept(sender);
    auto got = std::async(std::launch::async, [&reader] {
        static char buf[1 << 20];
        uint64_t n = 0;
        boost::system::error_code ec;
        for (size_t k; (k = reader.read_some(asio::buffer(buf), ec)) > 0 && !ec;) n += k;
        return n;
    });
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    os::asyncSendFile(path, sender, "", file, 0, kSize, std::chrono::seconds(10), nullptr,
                      [&](base::Result<> r) { ok = r.has_value(); });
    ioc.run();
    sender.close();
    const uint64_t received = got.get();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok || received != kSize) return -1;
    return double(kSize) / 1048576.0 / seconds;
}

}  // namespace

int main() {
    const fs::path path = fs::temp_directory_path() / ("halden-bench-send-" + std::to_string(GetCurrentProcessId()));
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (uint64_t i = 0; i < kSize; i += block.size()) {
            for (size_t j = 0; j < block.size(); j += 4096) block[j] = char(i >> 20);
            out.write(block.data(), std::streamsize(block.size()));
        }
    }
    auto file = os::MappedFile::Open(path.string());
    if (!file) {
        std::fprintf(stderr, "sendPaths: %s\n", file.error().text.c_str());
        return 1;
    }
    double best[2] = {0, 0};
    bool failed = false;
    const os::FileSendPath paths[2] = {os::FileSendPath::transmitFile, os::FileSendPath::readAndSend};
    for (int round = 0; round < kRounds; ++round)
        for (int p = 0; p < 2; ++p) {
            const double rate = sendOnce(paths[p], *file);
            failed = failed || rate < 0;
            best[p] = std::max(best[p], rate);
        }
    fs::remove(path);
    if (failed) {
        std::printf("sendPaths: a send failed\n");
        return 1;
    }
    std::printf("sendPaths: 200 MiB over loopback, best of %d each: TransmitFile %.0f MiB/s, reads and sends %.0f MiB/s, "
                "ratio %.2f (no goal: the client editions' way against the server editions')\n",
                kRounds, best[0], best[1], best[1] / best[0]);
    return 0;
}
