// The local server as the classroom client meets it: the input is the raw bytes of one connection
// (request line, headers, a form-encoded, multipart or chunked body), sent to the server on a
// loopback port. The route sees the query and form values the server filled in, and every answer
// is a well-formed HTTP response.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "fuzzSupport.h"
#include "net/localServer.h"

namespace {

int gPort = 0;

size_t threadCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

std::string firstOf(const std::multimap<std::string, std::string>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
}

// Checks what the server handed over and answers with the values, so the answer's type is sniffed.
void route(const net::LocalRequest& req, net::LocalResponse& res) {
    FUZZ_CHECK(req.path.empty() || req.path.front() == '/');
    // Form values come with a body only from a form: url-encoded, or multipart, whose body is
    // handed on as it was sent.
    const std::string type = base::toLower(req.contentType);
    FUZZ_CHECK(req.bodyForm.empty() || req.body.empty() ||
               type.starts_with("application/x-www-form-urlencoded") || type.starts_with("multipart/form-data"));
    std::string out;
    for (const auto* form : {&req.query, &req.bodyForm})
        for (const auto& [k, v] : *form) {
            FUZZ_CHECK(req.QueryValue(k) == firstOf(req.query, k));
            FUZZ_CHECK(req.FormValue(k) ==
                       (req.bodyForm.contains(k) ? firstOf(req.bodyForm, k) : firstOf(req.query, k)));
            out += v;
        }
    res.body = out.empty() ? req.body : out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::FILE* f = std::fopen("/dev/null", "w")) base::log::setOutput(f);
    std::signal(SIGPIPE, SIG_IGN);
    // Serves until the process ends; never destroyed under its own task.
    // Handler threads end as soon as they are idle, so that an input ends when its request's has.
    net::LocalServerOptions opt;
    opt.limits.handlers.idle = std::chrono::milliseconds(0);
    static net::LocalServer* server = new net::LocalServer(opt);
    server->Handle("/*", route);
    std::thread([] { (void)server->ListenAndServe("127.0.0.1", 0); }).detach();
    gPort = server->WaitBound();
    if (gPort == 0) {
        std::fprintf(stderr, "fuzz_localRequest: cannot listen on 127.0.0.1\n");
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The process's threads while no connection is served (the fuzzer starts its own after setup).
    static const size_t idleThreads = threadCount();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    timeval tv{8, 0};  // under the run's per-input limit, so a wedged connection shows as a finding
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(gPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fuzzer's timer signal may cut into the calls below; a cut connect goes on by itself.
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        while ((rc = poll(&p, 1, -1)) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
    }
    if (rc != 0) {
        std::fprintf(stderr, "fuzz_localRequest: connect: %s\n", std::strerror(errno));
        std::abort();
    }
    // Closed with a reset once the answer is read: hundreds of thousands of connections would
    // otherwise hold the loopback's ports in TIME_WAIT until none is left.
    linger off{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);

    // The server may answer and close before it has read everything; what is left is not sent.
    for (size_t off = 0; off < size;) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += size_t(n);
    }
    shutdown(fd, SHUT_WR);

    std::string answer;
    char buf[16384];
    bool timedOut = false;
    while (true) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            answer.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut = true;
        break;
    }
    close(fd);
    // The connection's task frees its request after the answer is out; an input ends only when
    // that task has ended, so the leak check after each input sees a settled heap.
    while (threadCount() > idleThreads) std::this_thread::yield();
    // The whole request is in hand, so the server answers or closes at once.
    FUZZ_CHECK(!timedOut);
    FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1.1 "));
    return 0;
}
