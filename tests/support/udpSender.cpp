// A small program for tests that need a datagram from a given program file: copied where the test
// wants it, it sends its second argument to 127.0.0.1 at the port of its first and prints the port
// it sent from, then either keeps its socket until the file named by its fourth argument exists
// ("hold") or closes it and ends at once ("close").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "os/udp.h"

int main(int argc, char** argv) {
    if (argc != 5 || (std::string(argv[3]) != "hold" && std::string(argv[3]) != "close")) {
        std::fprintf(stderr, "usage: udpSender PORT DATAGRAM hold|close STOP_FILE\n");
        return 2;
    }
    auto s = os::UdpSocket::Connect("127.0.0.1", std::atoi(argv[1]));
    if (!s) {
        std::fprintf(stderr, "udpSender: %s\n", s.error().text.c_str());
        return 1;
    }
    if (auto r = (*s)->Send(argv[2]); !r) {
        std::fprintf(stderr, "udpSender: %s\n", r.error().text.c_str());
        return 1;
    }
    std::printf("%d\n", (*s)->LocalPort());
    std::fflush(stdout);
    if (std::string(argv[3]) == "close") return 0;
    std::error_code ec;
    while (!std::filesystem::exists(argv[4], ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
