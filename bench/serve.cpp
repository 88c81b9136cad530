// Serving speed of the material route: getResource of a 1 MiB file to 4 and to 64 connections and
// of a 200 MiB file to one, on loopback, driven by a keep-alive load, against nginx (with sendfile) serving the
// same files from the same folder in the same run; the growth of this process's resident memory
// while it serves the large file; and the service's threads at idle, before and after the loads.
// Ends with 1 when a goal is not met.
//
// On a machine of two or more processors both servers run on the first and the load on the second:
// left to the scheduler, where a server's threads land against the load's changed one side's figure
// by half from run to run. The load throws the bodies away in the kernel: wrk, which copies them
// out 8 KiB at a time, kept its own processor busy while the servers' stood half idle, so both
// sides measured wrk.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sched.h>

#include "benchSupport.h"
#include "httpLoad.h"
#include "base/log.h"
#include "base/strings.h"
#include "biz/rcsManager/rcsManager.h"
#include "config/config.h"

using namespace benchsupport;
namespace fs = std::filesystem;

namespace {

// The processor of the load, when the servers and the load get processors of their own; else -1.
int loadCpu = -1;

void pinServersAndClient() {
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
    int cpus[2], n = 0;
    for (int c = 0; c < CPU_SETSIZE && n < 2; ++c)
        if (CPU_ISSET(c, &all)) cpus[n++] = c;
    cpu_set_t server;
    CPU_ZERO(&server);
    CPU_SET(cpus[0], &server);
    // Threads started from here on, the service's among them, inherit it.
    if (sched_setaffinity(0, sizeof server, &server) != 0) return;
    loadCpu = cpus[1];
    std::printf("serve: the servers run on processor %d, the load on processor %d\n", cpus[0], cpus[1]);
}

// This program, run again as the load: a process of its own, as wrk was. In the service's process
// the load shared its memory map with the service, and what one thread of a process changes in the
// map interrupts the others on every processor; nginx ran without that.
std::string self;

// Body bytes per second received in MiB; the benchmark ends when an answer is not a whole 200.
double mibPerSecond(int port, const std::string& target, int connections) {
    std::string out = capture(base::cat("'", self, "' --load ", port, " '", target, "' ", connections, " ", loadCpu));
    double rate = 0;
    if (std::sscanf(out.c_str(), "load %lf", &rate) != 1 || rate <= 0) {
        std::fprintf(stderr, "serve: the load on port %d failed: %s\n", port, out.c_str());
        std::exit(1);
    }
    return rate;
}

int runLoad(char** argv) {
    LoadResult r = httpLoad(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), 4.0, std::atoi(argv[5]));
    if (!r.error.empty() || r.answers == 0) {
        std::printf("%s\n", r.error.empty() ? "no answer" : r.error.c_str());
        return 1;
    }
    std::printf("load %.1f\n", r.mibPerSecond);
    return 0;
}

// This process's threads: the service's, as nothing else here starts any.
size_t threadCount() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--load") return runLoad(argv);
    self = fs::read_symlink("/proc/self/exe").string();
    pinServersAndClient();
    char tmpl[] = "/tmp/halden-bench-serve-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    // nginx's workers run as an unprivileged user: the files must be readable by others.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    fs::path root = dir / "resource";
    fs::create_directories(root / "k-c");
    fs::create_directories(dir / "tmp");
    makeFile((root / "k-c" / "small.bin").string(), 1 << 20);
    makeFile((root / "k-c" / "big.bin").string(), size_t(200) << 20);

    std::FILE* logFile = std::fopen((dir / "service.log").c_str(), "a");
    base::log::setOutput(logFile);
    config::SysConf.ListenAddress = "127.0.0.1";
    rcsManager::RcsMng rcs;
    rcs.Start(root.string(), "0");
    int svcPort = rcs.WaitBound();

    int ngxPort = freePort();
    {
        std::ofstream conf(dir / "nginx.conf");
        std::string d = dir.string();
        conf << "worker_processes auto;\npid " << d << "/nginx.pid;\nerror_log " << d << "/nginx-error.log;\n"
             << "events { worker_connections 256; }\nhttp {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
             << "  default_type application/octet-stream;\n";
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) conf << "  " << t << "_temp_path " << d << "/tmp;\n";
        conf << "  server { listen 127.0.0.1:" << ngxPort << "; root " << root.string() << "; }\n}\n";
    }
    Program nginx({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"},
                  (dir / "nginx.out").string());
    if (svcPort <= 0 || !nginx.started() || !waitForPort(ngxPort)) {
        std::fprintf(stderr, "serve: the service or nginx did not start\n");
        return 1;
    }

    // Each side's best of a few alternating runs: the machine's other work hits both alike.
    struct Load {
        const char* name;
        const char* label;
        int connections;
        bool memory;  // resident growth measured while the service serves it
    } loads[] = {{"small.bin", "1 MiB", 4, false}, {"big.bin", "200 MiB", 1, true}, {"small.bin", "1 MiB", 64, false}};
    const size_t idleBefore = threadCount();
    constexpr int kRounds = 5;
    bool met = true;
    for (const auto& l : loads) {
        const std::string svcTarget = std::string("/win-server/vexo/getResource?rcsKey=k-c&rcsName=") + l.name;
        const std::string ngxTarget = std::string("/k-c/") + l.name;
        double svc = 0, ngx = 0;
        long grown = 0;
        for (int round = 0; round < kRounds; ++round) {
            // The sampler runs on the servers' processor: only where the memory is measured.
            std::optional<RssPeak> peak;
            long before = rssKiB();
            if (l.memory) peak.emplace();
            svc = std::max(svc, mibPerSecond(svcPort, svcTarget, l.connections));
            if (peak) grown = std::max(grown, peak->end() - before);
            ngx = std::max(ngx, mibPerSecond(ngxPort, ngxTarget, l.connections));
        }
        double ratio = svc / ngx;
        bool fast = ratio >= 1.0;
        std::printf("serve %s at %d connection%s, best of %d runs each: service %.0f MiB/s, nginx %.0f MiB/s, "
                    "ratio %.2f (goal >= 1.0): %s\n",
                    l.label, l.connections, l.connections == 1 ? "" : "s", kRounds, svc, ngx, ratio, fast ? "met" : "NOT MET");
        met = met && fast;
        if (l.memory) {
            bool small = grown < 4 * 1024;
            std::printf("serve %s: resident memory grew %.1f MiB while serving (goal < 4 MiB): %s\n", l.label,
                        double(grown) / 1024.0, small ? "met" : "NOT MET");
            met = met && small;
        }
    }
    // Route threads end after 30 s without work; the connections themselves hold none.
    std::printf("serve: the service's threads at idle: %zu before the loads, %zu right after them\n", idleBefore,
                threadCount());
    std::printf("serve: %s\n", met ? "goals met" : "goals NOT MET");
    rcs.Stop();
    base::log::setOutput(nullptr);
    std::fclose(logFile);
    fs::remove_all(dir);
    return met ? 0 : 1;
}
