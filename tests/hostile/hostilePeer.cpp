// A pupil's device on the classroom LAN that plays a PC of the room and lies, for the tests of
// sharing in network namespaces. Linux only; as root for the spoofed datagrams.
//
//   hostilePeer serve ADDR PORT MODE       an HTTP server on ADDR:PORT that answers /content/<id>:
//     grow     404 with a Halden-Progress that grows by 1 MiB at every request, past any length
//     busy     503 to everything
//     trickle  200 with the length of the id, then two bytes a second
//     wrong    the length of the id in bytes that are not the material, ranges as asked
//     forged   206 whose Content-Range carries a carriage return and a made-up log line
//     peers    the LAN program's /peers to whoever asks, naming itself and made-up peers
//   and, but for peers, announces itself to the room's discovery on PORT every 500 ms (group and
//   the subnet's broadcast BCAST, given as a fourth argument).
//   hostilePeer spoof SRC DST PORT COUNT PERIOD_MS PORT_IN_DATAGRAM
//     COUNT announcements from the made-up sources SRC, SRC+1, ... to DST:PORT, every PERIOD_MS
//     over and over until killed (PERIOD_MS 0: once).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string mode;
std::atomic<uint64_t> progress{0};
std::atomic<int> asked{0};

bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += size_t(n);
    }
    return true;
}

// The request's head, up to the blank line; empty when the peer went.
std::string readHead(int fd) {
    std::string head;
    char c;
    while (head.size() < 16384 && ::recv(fd, &c, 1, 0) == 1) {
        head += c;
        if (head.ends_with("\r\n\r\n")) return head;
    }
    return {};
}

uint64_t lengthOf(const std::string& target) {
    size_t dash = target.rfind('-');
    return dash == std::string::npos ? 0 : std::strtoull(target.c_str() + dash + 1, nullptr, 10);
}

uint64_t rangeStart(const std::string& head) {
    size_t r = head.find("Range: bytes=");
    return r == std::string::npos ? 0 : std::strtoull(head.c_str() + r + 13, nullptr, 10);
}

void answer(int fd, const std::string& head) {
    ++asked;
    const std::string target = head.substr(head.find(' ') + 1, head.find(' ', head.find(' ') + 1) - head.find(' ') - 1);
    const uint64_t length = lengthOf(target);
    if (mode == "peers") {
        std::string body = R"({"self":"10.78.0.250","peers":[{"addr":"127.0.0.1","port":1},{"addr":"10.78.0.251","port":9}]})";
        if (target == "/peers") {
            sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
            return;
        }
        mode = "grow";
    }
    if (mode == "grow") {
        progress += 1 << 20;
        sendAll(fd, "HTTP/1.1 404 Not Found\r\nHalden-Progress: " + std::to_string(progress.load()) +
                        "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    } else if (mode == "busy") {
        sendAll(fd, "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    } else if (mode == "forged") {
        sendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/2\r2026/01/01 00:00:00 forged: peer 10.78.0.12 "
                    "refused\r\nConnection: close\r\nContent-Length: 2\r\n\r\nab");
    } else if (mode == "trickle" || mode == "wrong") {
        const uint64_t from = rangeStart(head);
        if (from >= length) {
            sendAll(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string h = from > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                        std::to_string(length - 1) + "/" + std::to_string(length) + "\r\n"
                                  : std::string("HTTP/1.1 200 OK\r\n");
        h += "Connection: close\r\nContent-Length: " + std::to_string(length - from) + "\r\n\r\n";
        if (!sendAll(fd, h)) return;
        const std::string chunk(mode == "trickle" ? 2 : 65536, 'x');
        for (uint64_t left = length - from; left > 0;) {
            const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
            if (!sendAll(fd, n == chunk.size() ? chunk : chunk.substr(0, n))) return;
            left -= n;
            if (mode == "trickle") std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
}

int serve(const char* addr, int port, const char* bcast) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, addr, &sa.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 64) != 0) {
        std::perror("hostilePeer: bind");
        return 1;
    }
    if (mode != "peers" && bcast) {
        std::thread([addr = std::string(addr), port, b = std::string(bcast)] {
            int u = ::socket(AF_INET, SOCK_DGRAM, 0);
            int on = 1;
            ::setsockopt(u, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            sockaddr_in me{};
            me.sin_family = AF_INET;
            ::inet_pton(AF_INET, addr.c_str(), &me.sin_addr);
            ::bind(u, reinterpret_cast<sockaddr*>(&me), sizeof me);
            const std::string hello = R"({"halden-peer":1,"port":)" + std::to_string(port) + "}";
            while (true) {
                for (const std::string& to : {b, std::string("239.255.25.107")}) {
                    sockaddr_in d{};
                    d.sin_family = AF_INET;
                    d.sin_port = htons(uint16_t(port));
                    ::inet_pton(AF_INET, to.c_str(), &d.sin_addr);
                    ::sendto(u, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
        }).detach();
    }
    std::printf("serving %s on %s:%d\n", mode.c_str(), addr, port);
    std::fflush(stdout);
    while (true) {
        int c = ::accept(s, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c] {
            if (auto head = readHead(c); !head.empty()) answer(c, head);
            ::close(c);
        }).detach();
    }
}

uint16_t checksum(const void* data, size_t len) {
    uint32_t sum = 0;
    auto p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (len & 1) sum += uint32_t(p[len - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return htons(uint16_t(~sum));
}

// UDP datagrams whose source address is made up: only a raw socket can send them.
int spoof(const char* src, const char* dst, int port, int count, int periodMs, int claimedPort) {
    int r = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (r < 0) {
        std::perror("hostilePeer: raw socket");
        return 1;
    }
    in_addr first{}, to{};
    ::inet_pton(AF_INET, src, &first);
    ::inet_pton(AF_INET, dst, &to);
    const std::string payload = R"({"halden-peer":1,"port":)" + std::to_string(claimedPort) + "}";
    std::vector<char> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    do {
        for (int i = 0; i < count; ++i) {
            auto* ip = reinterpret_cast<iphdr*>(pkt.data());
            auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
            std::memset(pkt.data(), 0, sizeof(iphdr) + sizeof(udphdr));
            std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
            ip->version = 4;
            ip->ihl = 5;
            ip->ttl = 1;
            ip->protocol = IPPROTO_UDP;
            ip->tot_len = htons(uint16_t(pkt.size()));
            ip->saddr = htonl(ntohl(first.s_addr) + uint32_t(i));
            ip->daddr = to.s_addr;
            ip->check = checksum(ip, sizeof(iphdr));
            udp->source = htons(uint16_t(port));
            udp->dest = htons(uint16_t(port));
            udp->len = htons(uint16_t(sizeof(udphdr) + payload.size()));
            udp->check = 0;
            sockaddr_in d{};
            d.sin_family = AF_INET;
            d.sin_addr = to;
            ::sendto(r, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
        }
        if (periodMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
    } while (periodMs > 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "serve" && (argc == 5 || argc == 6)) {
        mode = argv[4];
        return serve(argv[2], std::atoi(argv[3]), argc == 6 ? argv[5] : nullptr);
    }
    if (cmd == "spoof" && argc == 8)
        return spoof(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]));
    std::fprintf(stderr, "usage: hostilePeer serve ADDR PORT MODE [BCAST] | spoof SRC DST PORT COUNT PERIOD_MS CLAIMED_PORT\n");
    return 2;
}
