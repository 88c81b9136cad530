// Download of a 200 MiB material from the stand-in server into the cache, against curl fetching the
// same file into a file; and the growth of this process's resident memory during the download.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "benchSupport.h"
#include "base/log.h"
#include "biz/rcsManager/rcsManager.h"
#include "config/config.h"

using namespace benchsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both transfers fetch the same file from one server, curl first and then the service, each under
// its own clock. A failed setup or a wrong size in the cache ends with 1; the speed ratio and the
// memory goal are only printed.
int main() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/halden-bench-download-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    fs::path dir = tmpl;
    const size_t size = size_t(200) << 20;
    fs::create_directories(dir / "materials" / "ch");
    makeFile((dir / "materials" / "ch" / "lesson.mp4").string(), size);

    int port = freePort();
    Program devserver({DEVSERVER_BIN, "--port", std::to_string(port), "--materials", (dir / "materials").string()});
    // The spawn returns before the server listens, so the port is polled until a connection
    // succeeds.
    if (!devserver.started() || !waitForPort(port)) {
        std::fprintf(stderr, "download: the stand-in server did not start\n");
        return 1;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/files/ch/lesson.mp4";

    auto t0 = Clock::now();
    std::string curlOut = capture("curl -s -o '" + (dir / "curl.mp4").string() + "' -w '%{size_download}' '" + url + "'");
    double curlSec = std::chrono::duration<double>(Clock::now() - t0).count();

    std::FILE* logFile = std::fopen((dir / "service.log").c_str(), "a");
    base::log::setOutput(logFile);
    config::SysConf.ListenAddress = "127.0.0.1";
    config::ServerConf.Domain = "http://127.0.0.1:" + std::to_string(port);
    rcsManager::RcsMng rcs;
    rcs.Start((dir / "cache").string(), "0");
    long before = rssKiB();
    RssPeak peak;
    auto t1 = Clock::now();
    rcs.DownLoad("ch", "co");
    rcs.Stop();  // returns when the workers have stored what they took
    double svcSec = std::chrono::duration<double>(Clock::now() - t1).count();
    // Read after svcSec, so joining the sampler thread does not count as download time.
    long grown = peak.end() - before;
    // The log lets go of the file before it is closed.
    base::log::setOutput(nullptr);
    std::fclose(logFile);

    std::error_code ec;
    // With ec a missing file is reported below as 0 bytes instead of throwing.
    auto got = fs::file_size(dir / "cache" / "ch-co" / "lesson.mp4", ec);
    if (ec || got != size) {
        std::fprintf(stderr, "download: the cache holds %ju of %zu bytes\n", uintmax_t(ec ? 0 : got), size);
        return 1;
    }
    double mib = double(size) / 1048576.0;
    // The sizes are equal, so the ratio is curl's time over the service's: 0.4 s against 0.5 s
    // gives 0.80.
    std::printf("download 200 MiB: service %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", mib / svcSec, mib / curlSec,
                curlSec / svcSec);
    // grown is in KiB: 6144 prints as 6.0 MiB and is under the limit of 8192.
    std::printf("download 200 MiB: resident memory grew %.1f MiB (goal < 8 MiB): %s\n", double(grown) / 1024.0,
                grown < 8 * 1024 ? "goal met" : "goal not met");
    fs::remove_all(dir);
    return 0;
}
