// What any web page or local program can send to the service's local port, sent over real
// connections to a running service: requests built to crash it, to fill its memory or to hold its
// connections. Each case must get its status or a closed connection, the process must live, and
// its peak resident memory must grow by less than the limit. Then 150 connections that trickle
// a body must not keep the classroom client's request waiting. Last, the rows that each spend one
// kind of the service's budget (memory, the I/O thread, threads, connection slots) while the
// classroom client asks for a material, which must be answered within 200 ms.
// usage: hostileClient PORT PID CACHE_FOLDER SILENT_PORT
//   CACHE_FOLDER holds k/big.mp4 and k/cut.mp4 of 64 MiB each; the service's business server is
//   127.0.0.1:SILENT_PORT, where this program takes connections and never answers.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int gPort = 0;
pid_t gPid = 0;
std::string gCache;

// 16 MiB; a sanitizer build names its own limit (HOSTILE_GROWTH_KIB), since the address
// sanitizer's red zones and shadow memory multiply what every block takes.
const long kMaxGrowthKiB = std::getenv("HOSTILE_GROWTH_KIB") ? std::atol(std::getenv("HOSTILE_GROWTH_KIB")) : 16 * 1024;

// The service's peak resident memory, KiB (VmHWM of its process).
long peakKiB() {
    std::ifstream in("/proc/" + std::to_string(gPid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool alive() { return ::kill(gPid, 0) == 0; }

// The service's threads (under wine, wine's own among them).
long threads() {
    std::ifstream in("/proc/" + std::to_string(gPid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

class Conn {
public:
    Conn() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(gPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Conn() { ::close(fd_); }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    // False once the service has stopped taking bytes (it answered and closed).
    bool send(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(size_t(n));
        }
        return true;
    }
    // The answer's status, 0 for a connection closed without one, nullopt when nothing came in time.
    std::optional<int> status(std::chrono::milliseconds limit) {
        std::string got;
        auto end = Clock::now() + limit;
        while (got.find("\r\n") == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
            char buf[4096];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got.empty() ? std::optional<int>(0) : std::nullopt;
            got.append(buf, size_t(n));
        }
        if (got.rfind("HTTP/1.1 ", 0) != 0 || got.size() < 12) return std::nullopt;
        return std::stoi(got.substr(9, 3));
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

std::string multipartWithLongHeader(const std::string& path) {
    std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"" + std::string(8000, 'n') +
                       "\"\r\n\r\nvalue\r\n--b0und--\r\n";
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b0und\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 200 MiB of zeros, gzip-compressed: about 200 KiB on the wire.
std::string gzipBomb() {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("head -c 209715200 /dev/zero | gzip -c", "r"), ::pclose);
    char buf[65536];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
    return out;
}

struct Case {
    std::string name;
    std::vector<int> statuses;  // any of these, or a closed connection
    // Sends the request; false when the service stopped taking it.
    std::function<void(Conn&)> send;
};

bool runCase(const Case& c) {
    Conn conn;
    if (!conn.ok()) {
        std::printf("FAIL %s: cannot connect\n", c.name.c_str());
        return false;
    }
    c.send(conn);
    auto st = conn.status(20s);
    bool statusOk = st && (*st == 0 || std::find(c.statuses.begin(), c.statuses.end(), *st) != c.statuses.end());
    std::printf("%s %s: %s\n", statusOk ? "ok  " : "FAIL", c.name.c_str(),
                !st ? "no answer in 20 s" : *st == 0 ? "closed" : std::to_string(*st).c_str());
    return statusOk;
}

// The classroom client's material request while a row runs: answered (any status) within limit.
// Under wine the limit comes from hostile.sh (HOSTILE_PROBE_MS): the emulated program's own
// scheduling adds to every answer, and the row proves the path, not the figure.
std::chrono::milliseconds probeLimit() {
    const char* ms = std::getenv("HOSTILE_PROBE_MS");
    return ms ? std::chrono::milliseconds(std::atoi(ms)) : 200ms;
}

bool probe(const std::string& row, std::chrono::milliseconds limit = probeLimit()) {
    Conn c;
    auto start = Clock::now();
    c.send("GET /material/k/a.mp4?rcsKey=k&rcsName=a.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto st = c.status(2s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    bool ok = st && *st != 0 && ms <= limit.count();
    std::printf("%s %s: the client's GET %s in %lld ms\n", ok ? "ok  " : "FAIL", row.c_str(),
                !st ? "had no answer" : *st == 0 ? "was closed" : ("was answered " + std::to_string(*st)).c_str(), (long long)ms);
    return ok;
}

// What every row must leave: the service alive, its peak memory and its threads near idle.
struct Budget {
    long peak, threads;
};

bool withinBudget(const std::string& row, const Budget& idle) {
    if (!alive()) {
        std::printf("FAIL %s: the service died\n", row.c_str());
        return false;
    }
    const long growth = peakKiB() - idle.peak, more = threads() - idle.threads;
    const bool ok = growth < kMaxGrowthKiB && more <= 50;
    std::printf("%s %s: peak memory +%ld KiB, threads +%ld\n", ok ? "ok  " : "FAIL", row.c_str(), growth, more);
    return ok;
}

// A body of a million pairs to a path without a route.
bool formBomb() {
    std::string body;
    body.reserve(1 << 20);
    while (body.size() + 2 <= (1 << 20)) body += "a&";
    std::atomic<bool> sent{false};
    std::optional<int> st;
    std::thread bomb([&] {
        Conn c;
        c.send("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        c.send(body);
        sent = true;
        st = c.status(10s);
    });
    bool ok = probe("the form bomb");
    bomb.join();
    const bool answered = st && (*st == 0 || *st == 404 || *st == 413);
    std::printf("%s the form bomb: %s\n", answered ? "ok  " : "FAIL",
                !st ? "no answer" : *st == 0 ? "closed" : std::to_string(*st).c_str());
    return ok && answered;
}

// 250 connections each announce a body of 1 MiB, send the first KiB of it and hold.
bool heldBodies() {
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 250; ++i) {
        held.push_back(std::make_unique<Conn>());
        held.back()->send("POST /win-server/vexo/start-class HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1048576\r\n\r\n" +
                          std::string(1024, 'a'));
    }
    bool ok = probe("the held bodies");
    int refused = 0;
    for (auto& c : held) {
        auto st = c->status(5s);
        if (st && (*st == 413 || *st == 0)) ++refused;
    }
    std::printf("%s the held bodies: %d of 250 refused before their bodies\n", refused == 250 ? "ok  " : "FAIL", refused);
    return ok && refused == 250;
}

// 256 connections ask for two ranges of a 64 MiB material and read about 128 KiB a second.
bool slowReaders() {
    std::vector<std::unique_ptr<Conn>> readers;
    for (int i = 0; i < 256; ++i) {
        readers.push_back(std::make_unique<Conn>());
        readers.back()->send("GET /material/k/big.mp4?rcsKey=k&rcsName=big.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Range: bytes=0-99,1000-67108863\r\n\r\n");
    }
    // Every answer has begun: from here on the readers hold every slot.
    char buf[16384];
    int begun = 0;
    for (auto& c : readers) {
        pollfd p{c->fd(), POLLIN, 0};
        if (::poll(&p, 1, 10000) > 0 && ::recv(c->fd(), buf, sizeof buf, 0) > 0) ++begun;
    }
    bool ok = begun == 256;
    std::printf("%s the slow readers: %d of 256 answers begun\n", ok ? "ok  " : "FAIL", begun);
    const auto start = Clock::now();
    for (int tick = 0; Clock::now() - start < 6s; ++tick) {
        std::this_thread::sleep_until(start + tick * 125ms);  // the readers' own pace
        for (auto& c : readers) (void)::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT);
        if (tick % 8 == 4) ok = probe("the slow readers") && ok;
    }
    return ok;
}

// A program on this machine asks for 600 chapters while the business server takes the
// connections and never answers.
bool startClassFlood(int silentPort) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(silentPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1024) != 0) {
        std::printf("FAIL the start-class flood: the silent server cannot listen on %d\n", silentPort);
        return false;
    }
    std::atomic<bool> stop{false};
    std::vector<int> taken;
    std::thread silent([&] {
        while (!stop) {
            pollfd p{l, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) taken.push_back(::accept(l, nullptr, nullptr));
        }
    });
    int answered = 0;
    for (int i = 0; i < 600; ++i) {
        Conn c;
        c.send("GET /win-server/vexo/start-class?chapterId=ch" + std::to_string(i) +
               "&courseId=c HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        auto st = c.status(2s);
        if (st && *st == 200) ++answered;
    }
    std::printf("%s the start-class flood: %d of 600 answered 200\n", answered == 600 ? "ok  " : "FAIL", answered);
    bool ok = probe("the start-class flood") && answered == 600;
    std::printf("     the service's threads under the flood: %ld\n", threads());
    stop = true;
    silent.join();
    for (int fd : taken) ::close(fd);
    ::close(l);
    return ok;
}

// Two ranges of a material that another process cuts short while they are sent.
bool cutMaterial() {
    Conn c;
    c.send("GET /material/k/cut.mp4?rcsKey=k&rcsName=cut.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Range: bytes=0-99,1000-67108863\r\n\r\n");
    char buf[65536];
    pollfd p{c.fd(), POLLIN, 0};
    bool began = ::poll(&p, 1, 5000) > 0 && ::recv(c.fd(), buf, sizeof buf, 0) > 0;
    const std::string path = gCache + "/k/cut.mp4";
    bool cut = ::truncate(path.c_str(), 1 << 20) == 0;
    uint64_t got = 0;
    for (ssize_t n; ::poll(&p, 1, 10000) > 0 && (n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0;) got += uint64_t(n);
    bool ok = began && cut && got < (64u << 20);
    std::printf("%s the cut material: %s, %llu bytes more, then the answer ended\n", ok ? "ok  " : "FAIL",
                cut ? "cut to 1 MiB" : "could not be cut", (unsigned long long)got);
    return probe("the cut material") && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: hostileClient PORT PID CACHE_FOLDER SILENT_PORT\n");
        return 2;
    }
    gPort = std::atoi(argv[1]);
    gPid = pid_t(std::atoi(argv[2]));
    gCache = argv[3];
    const int silentPort = std::atoi(argv[4]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const long before = peakKiB();
    const Budget idle{before, threads()};
    std::printf("     the service's threads at idle: %ld\n", idle.threads);
    const std::string bomb = gzipBomb();

    const std::vector<Case> cases = {
        // A body past the split's bounds gives no form values; the route answers as ever.
        {"a part-header line of 8,000 characters to /status", {200}, [](Conn& c) { c.send(multipartWithLongHeader("/status")); }},
        {"the same to a material route", {404}, [](Conn& c) { c.send(multipartWithLongHeader("/material/k/a.mp4")); }},
        {"the same to start-class", {200}, [](Conn& c) { c.send(multipartWithLongHeader("/win-server/vexo/start-class")); }},
        {"a chunked body of 64 MiB", {413},
         [](Conn& c) {
             if (!c.send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
             const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
             for (int i = 0; i < 1024; ++i)
                 if (!c.send(chunk)) return;
             c.send("0\r\n\r\n");
         }},
        {"a gzip body that inflates to 200 MiB", {413, 415},
         [&bomb](Conn& c) {
             c.send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n");
             c.send(bomb);
         }},
        {"Transfer-Encoding: gzip, whose body would run as the next request", {400},
         [](Conn& c) {
             c.send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n"
                    "GET /win-server/vexo/start-class HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         }},
        {"Transfer-Encoding: chunked, identity", {400},
         [](Conn& c) {
             c.send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n"
                    "0\r\n\r\n");
         }},
        {"a header block over 8 KiB", {431},
         [](Conn& c) { c.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(9000, 'h') + "\r\n\r\n"); }},
    };
    bool ok = bomb.size() > 100000;
    if (!ok) std::printf("FAIL the gzip body could not be made\n");
    for (const auto& c : cases) {
        ok = runCase(c) && ok;
        if (!alive()) {
            std::printf("FAIL the service died after: %s\n", c.name.c_str());
            return 1;
        }
    }
    const long growth = peakKiB() - before;
    std::printf("%s peak resident growth %ld KiB (limit %ld KiB)\n", growth < kMaxGrowthKiB ? "ok  " : "FAIL", growth,
                kMaxGrowthKiB);
    ok = ok && before > 0 && growth < kMaxGrowthKiB;

    // 150 connections each trickle a body, one byte every 2 s; the client's request is answered
    // within 2 s at once and again after 12 s.
    std::vector<std::unique_ptr<Conn>> slow;
    for (int i = 0; i < 150; ++i) {
        slow.push_back(std::make_unique<Conn>());
        slow.back()->send("POST /status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n");
    }
    auto clientAsks = [](const char* when) {
        Conn c;
        auto start = Clock::now();
        c.send("GET /win-server/vexo/getResource?rcsKey=k&rcsName=a.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto st = c.status(2s);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        bool answered = st && *st != 0;
        std::printf("%s getResource under 150 slow senders, %s: %s in %lld ms\n", answered ? "ok  " : "FAIL", when,
                    !st ? "no answer" : *st == 0 ? "closed" : std::to_string(*st).c_str(), (long long)ms);
        return answered;
    };
    ok = clientAsks("at once") && ok;
    const auto start = Clock::now();
    while (Clock::now() - start < 12s) {
        auto next = start + ((Clock::now() - start) / 2s + 1) * 2s;
        std::this_thread::sleep_until(next);  // the trickle's own pace
        for (auto& c : slow) c->send("x");
    }
    std::printf("     the service's threads under 150 slow senders: %ld, peak memory +%ld KiB\n", threads(),
                peakKiB() - before);
    ok = clientAsks("after 12 s") && ok;
    if (!alive()) {
        std::printf("FAIL the service died under the slow senders\n");
        return 1;
    }
    slow.clear();

    const std::vector<std::pair<std::string, std::function<bool()>>> rows = {
        {"the form bomb", formBomb},
        {"the held bodies", heldBodies},
        {"the slow readers", slowReaders},
        {"the start-class flood", [silentPort] { return startClassFlood(silentPort); }},
        {"the cut material", cutMaterial},
    };
    for (const auto& [name, row] : rows) {
        ok = row() && ok;
        ok = withinBudget(name, idle) && ok;
        if (!alive()) return 1;
    }
    return ok ? 0 : 1;
}
