#pragma once
// A keep-alive GET load for the serving benchmark (Linux only). Each connection asks for one URL
// again and again and counts the body bytes that arrive. The bodies are thrown away in the kernel
// (recv with MSG_TRUNC), not copied out: a client that copies every byte into a small buffer, as
// the usual load tools do, spends more processor per byte than a server sending from the file
// cache, and then measures itself.
#include <sys/epoll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

struct LoadResult {
    double mibPerSecond = 0;  // body bytes received per second, answers cut off at the end included
    uint64_t answers = 0;     // answers received whole
    std::string error;        // empty when every answer was a 200 of the expected shape
};

// Runs `connections` connections to 127.0.0.1:port for `seconds`, on processor `cpu` when it is
// not negative, each asking for `target` (path and query) as soon as its previous answer is whole.
inline LoadResult httpLoad(int port, const std::string& target, int connections, double seconds, int cpu) {
    LoadResult result;
    std::thread t([&] {
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        }
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        struct Conn {
            int fd = -1;
            std::string head;     // the answer's header lines as they arrive
            uint64_t bodyLeft = 0;
            bool inBody = false;
            bool closes = false;  // the answer said "Connection: close"
        };
        std::vector<Conn> conns(static_cast<size_t>(connections));
        int ep = ::epoll_create1(0);
        auto fail = [&](std::string why) {
            if (result.error.empty()) result.error = std::move(why);
        };
        auto ask = [&](Conn& c) {
            c.head.clear();
            c.inBody = false;
            if (::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
                fail(std::string("send: ") + std::strerror(errno));
        };
        // Opens connection i and asks; an answer that says it closes the connection is followed by a
        // new one, as the servers end a connection after so many answers.
        auto open = [&](size_t i) {
            Conn& c = conns[i];
            if (c.fd >= 0) ::close(c.fd);
            c.fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                fail(std::string("connect: ") + std::strerror(errno));
                return;
            }
            int one = 1;
            ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
            ask(c);
        };
        for (size_t i = 0; i < conns.size() && result.error.empty(); ++i) open(i);
        uint64_t bytes = 0;
        std::vector<char> buf(64 << 10);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds));
        epoll_event events[64];
        while (result.error.empty() && std::chrono::steady_clock::now() < end) {
            int n = ::epoll_wait(ep, events, 64, 100);
            for (int e = 0; e < n && result.error.empty(); ++e) {
                Conn& c = conns[events[e].data.u64];
                if (!c.inBody) {
                    // The header lines; bytes of the body read with them count as body. Nothing of a
                    // next answer can come along: the next question is not asked yet.
                    ssize_t got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (got <= 0) {
                        if (got < 0 && errno == EAGAIN) continue;
                        fail(got == 0 ? "the server closed the connection after " + std::to_string(result.answers) + " answers"
                                      : std::string("recv: ") + std::strerror(errno));
                        break;
                    }
                    c.head.append(buf.data(), size_t(got));
                    size_t endOfHead = c.head.find("\r\n\r\n");
                    if (endOfHead == std::string::npos) continue;
                    if (c.head.compare(0, 12, "HTTP/1.1 200") != 0) {
                        fail("answer: " + c.head.substr(0, c.head.find("\r\n")));
                        break;
                    }
                    std::string lower = c.head.substr(0, endOfHead);
                    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
                    c.closes = lower.find("\r\nconnection: close") != std::string::npos;
                    const size_t at = lower.find("\r\ncontent-length:");
                    if (at == std::string::npos) {
                        fail("an answer without Content-Length");
                        break;
                    }
                    const uint64_t length = std::strtoull(c.head.c_str() + at + 17, nullptr, 10);
                    const uint64_t already = c.head.size() - (endOfHead + 4);
                    bytes += already;
                    c.bodyLeft = length - already;
                    c.inBody = true;
                } else {
                    ssize_t got = ::recv(c.fd, nullptr, size_t(c.bodyLeft), MSG_DONTWAIT | MSG_TRUNC);
                    if (got <= 0) {
                        if (got < 0 && errno == EAGAIN) continue;
                        fail(got == 0 ? "the server closed the connection in a body"
                                      : std::string("recv: ") + std::strerror(errno));
                        break;
                    }
                    bytes += uint64_t(got);
                    c.bodyLeft -= uint64_t(got);
                }
                if (c.inBody && c.bodyLeft == 0) {
                    ++result.answers;
                    if (c.closes)
                        open(size_t(events[e].data.u64));
                    else
                        ask(c);
                }
            }
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        result.mibPerSecond = double(bytes) / 1048576.0 / took;
        for (auto& c : conns)
            if (c.fd >= 0) ::close(c.fd);
        ::close(ep);
    });
    t.join();
    return result;
}

}  // namespace benchsupport
