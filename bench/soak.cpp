// soak: the student-role service for a long run under mixed load.
//   soak [--minutes M] [--rate N] [--sample S] [--service PATH]
// Sends N datagrams a second (log lines, login/logout cycles, oversized and malformed ones) to the
// service on port 25506, against a business server that answers every fifth request with 500 and
// stalls now and then, while a few clients fetch a small and a large cached material from the local
// HTTP service on port 10101 in a loop. Meanwhile recordings arrive in the upload folder for an
// object store behind a filter that redirects every third put and stalls half of the time, bursts
// of scan orders come while it stalls, and bursts of half-sent requests hold connections to the
// local port. Prints resident memory, threads, open descriptors, CPU and the material answers every
// S seconds; at the end checks that webInfo.log holds every datagram sent, that no recording was
// lost and that a login is still answered.
// Binds fixed ports: run it in a network namespace of its own when others test.
// The packaged cpp-httplib library's compile flags come with its pkg-config target, so this client
// sees the library's own class layout.
#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soakUploads.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 25506;
constexpr size_t kDatagramMax = 20480;
constexpr int kHttpPort = 10101;
constexpr int kFetchers = 3;
constexpr auto kFetchPause = 20ms;  // between two requests of one client
constexpr int kBurstSeconds = 20;    // between two bursts of scan orders and of slow connections
constexpr int kOrdersPerBurst = 300;
constexpr int kSlowPerBurst = 40;
constexpr int kStallSeconds = 30;    // the store stalls every other such period
const char* kRcsKey = "soak-chapter";

struct Sample {
    double minutes;
    long rssKiB;
    long anonKiB;
    long lowKiB;  // the lowest anonymous resident size since the row before, read each second
    int threads, fds;
    int threadsLow, fdsLow;  // the fewest since the row before: connections being served come and go
    double cpuPercent;
};

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long statusValue(pid_t pid, const std::string& key) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}

// User and system time of the process, in clock ticks.
long long cpuTicks(pid_t pid) {
    std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = s.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream in(s.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; in >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) {
            stime = std::atoll(field.c_str());
            break;
        }
    }
    return utime + stime;
}

int openFds(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

// The business server: every fifth request is answered with 500, every 40th waits a second first.
class BusinessServer {
public:
    BusinessServer() {
        server_.Post("/api/v1/client/log", [this](const httplib::Request& req, httplib::Response& res) {
            int n = ++requests_;
            if (req.body.find("收到上课通知") != std::string::npos) ++classStarts_;
            if (n % 40 == 0) std::this_thread::sleep_for(1s);
            res.status = n % 5 == 0 ? 500 : 200;
            res.set_content(res.status == 200 ? "{\"code\":0}" : "error", "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~BusinessServer() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int classStarts() const { return classStarts_; }
    int requests() const { return requests_; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0}, classStarts_{0};
};

// Clients of the material cache: each fetches the small and the large staged file in turn and
// compares the body with what was staged. A wrong status, a failed request or a different body is
// an error.
class Fetchers {
public:
    Fetchers(std::string small, std::string large) : small_(std::move(small)), large_(std::move(large)) {}
    ~Fetchers() { stop(); }

    // One answer from the service, within the time given: the local server is up.
    bool waitReady(Clock::duration within) {
        httplib::Client c("127.0.0.1", kHttpPort);
        c.set_connection_timeout(1s);
        for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(200ms))
            if (fetch(c, "small.png", small_)) return true;
        return false;
    }
    void start() {
        for (int i = 0; i < kFetchers; ++i) threads_.emplace_back([this, i] { run(i); });
    }
    void stop() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    long answers() const { return answers_; }
    long errors() const { return errors_; }

private:
    bool fetch(httplib::Client& c, const char* name, const std::string& want) {
        auto res = c.Get(std::string("/win-server/vexo/getResource?rcsKey=") + kRcsKey + "&rcsName=" + name);
        return res && res->status == 200 && res->body == want;
    }
    void run(int i) {
        httplib::Client c("127.0.0.1", kHttpPort);
        c.set_connection_timeout(5s);
        c.set_read_timeout(30s);
        for (long n = i; !stop_; ++n) {
            bool large = n % 2 == 1;
            if (fetch(c, large ? "large.bin" : "small.png", large ? large_ : small_)) ++answers_;
            else ++errors_;
            std::this_thread::sleep_for(kFetchPause);
        }
    }

    std::string small_, large_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<long> answers_{0}, errors_{0};
};

std::string login(bool in, long seq) {
    return std::string(R"({"cmd":")") + (in ? "login" : "logout") +
           R"(","data":{"maxClassId":"M1","classId":"C1","lessonNum":")" + std::to_string(seq) +
           R"(","subject":"soak"},"tag":"soak-)" + std::to_string(seq) + ";\"}";
}

// The datagram of sequence number seq; every one that fits a datagram carries its tag.
std::string datagram(long seq, bool& oversized) {
    std::string tag = "soak-" + std::to_string(seq) + ";";
    oversized = false;
    if (seq % 10000 == 0) return login(true, seq);
    if (seq % 10000 == 5000) return login(false, seq);
    // A command without data is warned about at once, a request of its own.
    if (seq % 1000 == 259) return R"({"cmd":"login","tag":")" + tag + "\"}";
    switch (seq % 100) {
        case 17:
            oversized = true;
            return R"({"cmd":"log","data":{"level":"info","info":")" + tag + std::string(kDatagramMax, 'x') + "\"}}";
        case 31: return "not json " + tag;
        case 43: return R"({"cmd":"log","data":{"level":5,"info":")" + tag + "\"}}";
        case 71: return R"({"cmd":7,"tag":")" + tag + "\"}";
        default:
            return R"({"cmd":"log","data":{"level":"INFO","info":"camera frame dropped )" + tag + "\"}}";
    }
}

pid_t spawnService(const fs::path& program, const fs::path& dir) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string p = program.string();
    char* argv[] = {p.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, p.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    long rate = 2000;
    double sampleSec = 60;
    fs::path service = fs::path(argv[0]).parent_path() / "halden-client-service";
    for (int i = 1; i < argc; i += 2) {
        std::string a = argv[i];
        if (i + 1 == argc) a.clear();  // an option without its value
        if (a == "--minutes") minutes = std::atof(argv[i + 1]);
        else if (a == "--rate") rate = std::atol(argv[i + 1]);
        else if (a == "--sample") sampleSec = std::atof(argv[i + 1]);
        else if (a == "--service") service = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: soak [--minutes M] [--rate N] [--sample S] [--service PATH]\n");
            return 2;
        }
    }

    BusinessServer server;
    soak::Store store;
    fs::path dir = fs::temp_directory_path() / ("halden-soak-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(service, dir / "halden-client-service", fs::copy_options::overwrite_existing);
    std::ofstream(dir / "setting.ini") << "[system]\nclientType = student\n[Server]\ndomain = " << server.url() << "\n"
                                       << soak::storageSettings(store, server.url());
    soak::Recordings recordings(dir / "uploads" / "stuAudios");
    soak::SlowClients slow;
    // The material cache: its root from the registry file, one key folder with a small and a large file.
    fs::path cache = dir / "cache";
    std::string small = "\x89PNG\r\n\x1a\n" + std::string(4000, 'p');
    std::string large(8 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 2654435761u >> 24);
    fs::create_directories(cache / "resource" / kRcsKey);
    std::ofstream(cache / "resource" / kRcsKey / "small.png", std::ios::binary) << small;
    std::ofstream(cache / "resource" / kRcsKey / "large.bin", std::ios::binary) << large;
    std::ofstream(dir / "registry.reg") << "Windows Registry Editor Version 5.00\n\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n"
                                           "\"temp path\"=\"" << (cache.string() + "/") << "\"\n\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zarvo\\warden]\n"
                                           "\"temp path\"=\"" << ((dir / "uploads").string() + "/") << "\"\n";
    ::setenv("HALDEN_REGISTRY", (dir / "registry.reg").c_str(), 1);
    Fetchers fetchers(small, large);
    pid_t pid = spawnService(dir / "halden-client-service", dir);
    if (pid < 0) {
        std::fprintf(stderr, "soak: cannot start %s\n", service.c_str());
        return 1;
    }

    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto sendText = [&](const std::string& d) { return ::send(sock, d.data(), d.size(), 0) == ssize_t(d.size()); };

    // Wait until the port is bound: a login whose notice reaches the server. Its line is in the
    // copy file, but it is no part of the count.
    auto until = Clock::now() + 30s;
    while (server.classStarts() == 0 && Clock::now() < until) {
        sendText(login(true, -1));
        std::this_thread::sleep_for(200ms);
    }
    if (server.classStarts() == 0) {
        std::fprintf(stderr, "soak: the service never answered a login\n");
        ::kill(pid, SIGKILL);
        return 1;
    }

    if (!fetchers.waitReady(30s)) {
        std::fprintf(stderr, "soak: the local HTTP service never served a material\n");
        ::kill(pid, SIGKILL);
        return 1;
    }
    fetchers.start();

    std::printf("soak: %.1f min, %ld datagrams/s, service pid %d, folder %s\n", minutes, rate, int(pid), dir.c_str());
    std::printf("%8s %10s %10s %10s %8s %6s %7s %10s %9s %7s\n", "minute", "rss KiB", "anon KiB", "anon low", "threads", "fds",
                "cpu %", "sent", "answers", "errors");
    std::printf("%8s %10s %10s %10s %8s %6s\n", "", "", "", "", "(low)", "(low)");
    std::fflush(stdout);

    std::vector<Sample> samples;
    long seq = 0, sent = 0, oversizedSent = 0, sendFailures = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
    const auto samplePeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sampleSec));
    auto nextSample = start + samplePeriod;
    long long lastCpu = cpuTicks(pid);
    auto lastCpuAt = start;
    // The resident size rises with the client-log batch being collected and falls when it has gone
    // up, every 50 s; a row's own reading depends on where in that period it falls. The lowest
    // reading of each row's period holds no batch, and it is what the goal compares. It counts the
    // process's own memory only: the resident size also holds the pages of the materials being
    // served, mapped from their files, which come and go with the requests.
    long lowKiB = statusValue(pid, "RssAnon");
    int threadsLow = int(statusValue(pid, "Threads")), fdsLow = openFds(pid);
    auto nextRead = start + 1s;
    auto nextBurst = start + std::chrono::seconds(kBurstSeconds);
    auto nextRecording = start;
    const std::string order = R"({"cmd":"sciSnapshot","data":{"args":""}})";
    const long perMs = std::max(1L, rate / 1000);
    std::vector<char> delivered;  // by sequence number: the datagram fitted and was sent
    // The bursts have a thread of their own: a connection that waits for the service must not hold
    // the datagrams back, which would then go out all at once.
    std::thread bursts([&] {
        for (; nextBurst < end; nextBurst += std::chrono::seconds(kBurstSeconds)) {
            std::this_thread::sleep_until(nextBurst);
            long elapsed = long(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
            store.stall(elapsed / kStallSeconds % 2 == 1);
            for (int i = 0; i < kOrdersPerBurst; ++i) sendText(order);
            slow.burst(kHttpPort, kSlowPerBurst);
        }
    });
    for (auto tick = start; tick < end; tick += 1ms) {
        std::this_thread::sleep_until(tick);
        for (long i = 0; i < perMs; ++i, ++seq) {
            bool oversized = false;
            std::string d = datagram(seq, oversized);
            bool ok = sendText(d);
            if (oversized) ++oversizedSent;
            else if (!ok) ++sendFailures;
            delivered.push_back(ok && !oversized);
            if (ok) ++sent;
        }
        if (Clock::now() >= nextRecording) {
            recordings.write();
            nextRecording += 5s;
        }
        if (Clock::now() >= nextRead) {
            long anon = statusValue(pid, "RssAnon");
            if (anon > 0 && anon < lowKiB) lowKiB = anon;
            threadsLow = std::min(threadsLow, int(statusValue(pid, "Threads")));
            fdsLow = std::min(fdsLow, openFds(pid));
            nextRead += 1s;
        }
        if (Clock::now() >= nextSample) {
            auto now = Clock::now();
            long long cpu = cpuTicks(pid);
            double secs = std::chrono::duration<double>(now - lastCpuAt).count();
            long anon = statusValue(pid, "RssAnon");
            int threads = int(statusValue(pid, "Threads")), fds = openFds(pid);
            Sample s{std::chrono::duration<double>(now - start).count() / 60,
                     statusValue(pid, "VmRSS"),
                     anon,
                     std::min(lowKiB, anon),
                     threads,
                     fds,
                     std::min(threadsLow, threads),
                     std::min(fdsLow, fds),
                     100.0 * double(cpu - lastCpu) / double(sysconf(_SC_CLK_TCK)) / secs};
            lastCpu = cpu;
            lastCpuAt = now;
            samples.push_back(s);
            lowKiB = anon;
            threadsLow = threads;
            fdsLow = fds;
            std::printf("%8.1f %10ld %10ld %10ld %4d(%2d) %2d(%2d) %7.1f %10ld %9ld %7ld\n", s.minutes, s.rssKiB, s.anonKiB,
                        s.lowKiB, s.threads, s.threadsLow, s.fds, s.fdsLow, s.cpuPercent, sent, fetchers.answers(),
                        fetchers.errors());
            std::fflush(stdout);
            nextSample += samplePeriod;
        }
    }

    bursts.join();
    fetchers.stop();
    store.stall(false);

    // The supervision loop still answers a login at the end.
    int before = server.classStarts();
    bool answered = false;
    for (auto last = Clock::now() + 30s; !answered && Clock::now() < last;) {
        sendText(login(true, -2));
        for (int i = 0; i < 20 && !answered; ++i) {
            std::this_thread::sleep_for(100ms);
            answered = server.classStarts() > before;
        }
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // Every tag in the copy file, marked by its sequence number.
    std::vector<char> copied(delivered.size());
    {
        std::string copy = readFile(dir / "webInfo.log");
        for (size_t p = copy.find("soak-"); p != std::string::npos; p = copy.find("soak-", p + 5)) {
            char* endp = nullptr;
            long s = std::strtol(copy.c_str() + p + 5, &endp, 10);
            if (*endp == ';' && s >= 0 && s < long(copied.size())) copied[s] = 1;
        }
    }
    long lost = 0, expected = 0;
    std::string gaps;  // the first runs of missing lines, by sequence number and second of the run
    int gapCount = 0;
    for (size_t s = 0; s < delivered.size(); ++s) {
        if (!delivered[s]) continue;
        ++expected;
        if (copied[s]) continue;
        ++lost;
        if ((s == 0 || copied[s - 1] || !delivered[s - 1]) && ++gapCount <= 8)
            gaps += " " + std::to_string(s) + "@" + std::to_string(s / size_t(rate)) + "s";
    }

    bool ok = true;
    std::printf("\nsent %ld datagrams (%ld oversized, not copied by design; %ld refused by the local socket)\n", sent,
                oversizedSent, sendFailures);
    std::printf("webInfo.log: %ld of %ld datagram lines missing%s%s\n", lost, expected, gaps.empty() ? "" : "; first gaps at",
                gaps.c_str());
    ok &= lost == 0;
    std::printf("login answered at the end: %s\n", answered ? "yes" : "NO");
    ok &= answered;
    if (samples.size() >= 3) {
        // The first row's lows are the start-up, before any batch: the goals start at the second.
        const Sample& second = samples[1];
        long growth = 0;
        int moreThreads = 0, moreFds = 0;
        for (size_t i = 2; i < samples.size(); ++i) {
            growth = std::max(growth, samples[i].lowKiB - second.lowKiB);
            moreThreads = std::max(moreThreads, samples[i].threadsLow - second.threadsLow);
            moreFds = std::max(moreFds, samples[i].fdsLow - second.fdsLow);
        }
        std::printf("after the first row, at most: anonymous memory low %+ld KiB (goal < 1024), threads low %+d, descriptors "
                    "low %+d (goals 0)\n",
                    growth, moreThreads, moreFds);
        ok &= growth < 1024 && moreThreads <= 0 && moreFds <= 0;
    }
    std::printf("getResource: %ld answers, %ld errors\n", fetchers.answers(), fetchers.errors());
    ok &= fetchers.answers() > 0 && fetchers.errors() == 0;
    std::printf("business server: %d requests\n", server.requests());
    auto rec = recordings.count(store);
    std::printf("recordings: %ld written, %ld stored, %ld left for a later scan, %ld lost\n", rec.written, rec.stored,
                rec.left, rec.lost);
    std::printf("object store: %ld puts, %ld redirected, %ld followed to the landing page\n", store.puts(),
                store.redirects(), store.landings());
    ok &= rec.lost == 0 && rec.stored > 0 && store.redirects() > 0 && store.landings() == 0;
    // A handshake that the listen queue dropped is tried again only after a second.
    std::printf("slow connections: %ld opened, slowest connect %ld ms (goal < 1000)\n", slow.opened(),
                slow.slowestConnectMs());
    ok &= slow.opened() > 0 && slow.slowestConnectMs() < 1000;
    std::printf("%s\n", ok ? "soak: goals met" : "soak: GOALS MISSED");
    if (ok) fs::remove_all(dir);
    return ok ? 0 : 1;
}
