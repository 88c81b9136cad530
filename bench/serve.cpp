// Serving speed of the material route: getResource of a 1 MiB file to 4 and to 64 connections and
// of a 200 MiB file to one, on loopback, driven by wrk, against nginx (with sendfile) serving the
// same files from the same folder in the same run; the growth of this process's resident memory
// while it serves the large file; and the service's threads at idle, before and after the loads.
// Ends with 1 when a goal is not met.
//
// On a machine of two or more processors both servers run on the first and wrk on the second:
// left to the scheduler, where a server's threads land against wrk's changed one side's figure
// by half from run to run.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <sched.h>

#include "benchSupport.h"
#include "base/log.h"
#include "base/strings.h"
#include "biz/rcsManager/rcsManager.h"
#include "config/config.h"

using namespace benchsupport;
namespace fs = std::filesystem;

namespace {

// "taskset -c N " when the servers and wrk get processors of their own, else nothing.
std::string pinned = "";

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
    pinned = "taskset -c " + std::to_string(cpus[1]) + " ";
    std::printf("serve: the servers run on processor %d, wrk on processor %d\n", cpus[0], cpus[1]);
}

// Bytes per second that wrk received, in MiB. Counted as they arrive, answers not yet complete
// included: a run of a few seconds completes only a handful of 200 MiB answers.
double mibPerSecond(const std::string& wrkArgs, const std::string& url) {
    std::string out = capture(pinned + "wrk " + wrkArgs + " '" + url + "' 2>&1");
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(Transfer/sec:\s+([0-9.]+)([KMG]?B))"))) {
        std::fprintf(stderr, "wrk gave no rate:\n%s\n", out.c_str());
        std::exit(1);
    }
    double v = std::stod(m[1]);
    std::string unit = m[2];
    double scale = unit == "GB" ? 1024.0 : unit == "MB" ? 1.0 : unit == "KB" ? 1.0 / 1024 : 1.0 / 1048576;
    return v * scale;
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

int main() {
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
        std::string wrk = base::cat("-t", std::min(l.connections, 2), " -c", l.connections, " -d4s");
        std::string svcUrl = "http://127.0.0.1:" + std::to_string(svcPort) +
                             "/win-server/vexo/getResource?rcsKey=k-c&rcsName=" + l.name;
        std::string ngxUrl = "http://127.0.0.1:" + std::to_string(ngxPort) + "/k-c/" + l.name;
        double svc = 0, ngx = 0;
        long grown = 0;
        for (int round = 0; round < kRounds; ++round) {
            long before = rssKiB();
            RssPeak peak;
            svc = std::max(svc, mibPerSecond(wrk, svcUrl));
            grown = std::max(grown, peak.end() - before);
            ngx = std::max(ngx, mibPerSecond(wrk, ngxUrl));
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
