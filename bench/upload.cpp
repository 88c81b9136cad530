// Upload of a large dump: the object-storage client (MD5 pass, signed PUT, body streamed from the
// file) against a plain HTTP PUT of the same file with curl, both into the stand-in object store on
// loopback, which does the same work for both (MD5 check, write to disk). Also the growth of the
// process's peak resident memory over the uploads: the body is never held whole. Then the figure a
// classroom feels: the same race over a 100 Mbit/s uplink, the store reading at 12.5 MB/s and curl
// sending at that rate, where the MD5 pass before the PUT is the whole difference.
//   bench_upload [MiB]   (default 200; the uplink race sends at most 50 MiB)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "storeStandin.h"
#include "base/log.h"
#include "biz/storage/object.h"
#include "os/crypto.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace benchsupport;
constexpr int kRounds = 3;
constexpr const char* kId = "LTAI5tBenchUpload";
constexpr const char* kSecret = "BenchUploadSecretOfThirtyChr30";
constexpr const char* kRegion = "cn-bench";
constexpr benchsupport::StoreKey kStoreKey{kId, kSecret, kRegion};
constexpr long kUplinkBytesPerSecond = 12'500'000;
constexpr long kUplinkMiB = 50;

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}


struct Race {
    double curl = 1e9, ours = 1e9;  // best times in seconds
};

// Puts the file rounds times each way into the store at endpoint: curl with the same signed head
// (so the stand-in takes the body) and its body from the file, and the object client.
Race race(const std::string& endpoint, const fs::path& file, int rounds, const std::vector<std::string>& curlOptions) {
    auto client = storage::oss::Client::New(endpoint, kId, kSecret, {"", kRegion});
    auto bucket = client->GetBucket("classroom-files");
    auto seconds = [](Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); };
    Race r;
    for (int round = 0; round < rounds; ++round) {
        auto md5 = os::md5File(file.string());
        // The same keys each round: the store replaces the objects, and the disk stays as it was.
        auto req = bucket->signedPut("bench/curl.dmp", os::base64(*md5),
                                     storage::oss::contentTypeOf(file.string()), std::chrono::system_clock::now());
        std::vector<std::string> args = {"curl", "-sS", "-f", "-o", "/dev/null", "-T", file.string(), "-H", "Expect:"};
        args.insert(args.end(), curlOptions.begin(), curlOptions.end());
        for (const auto& [k, v] : req->headers) args.insert(args.end(), {"-H", k + ": " + v});
        args.push_back(req->url);
        auto start = Clock::now();
        if (int rc = waitExit(spawn(args)); rc != 0) {
            std::fprintf(stderr, "curl failed with %d\n", rc);
            std::exit(1);
        }
        r.curl = std::min(r.curl, seconds(start));

        start = Clock::now();
        auto ok = bucket->PutObjectFromFile("bench/ours.dmp", file.string());
        if (!ok) {
            std::fprintf(stderr, "upload failed: %s\n", ok.error().text.c_str());
            std::exit(1);
        }
        r.ours = std::min(r.ours, seconds(start));
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 200;
    auto dir = fs::temp_directory_path() / ("halden-bench-upload-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::FILE* quiet = std::fopen((dir / "service.log").string().c_str(), "w");
    base::log::setOutput(quiet);

    pid_t oss = -1;
    const fs::path dump = dir / "live-crash.dmp";
    {
        std::ofstream out(dump, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131 + i / 977) & 0xff);
        for (long i = 0; i < mib; ++i) {
            block[0] = char(i);
            out.write(block.data(), std::streamsize(block.size()));
        }
    }

    const std::string endpoint = startStore(dir, "oss", 0, kStoreKey, oss);
    if (endpoint.empty()) return 1;

    auto md5Start = Clock::now();
    (void)os::md5File(dump.string());
    double md5Secs = std::chrono::duration<double>(Clock::now() - md5Start).count();

    long hwmBefore = statusKiB("VmHWM:");
    Race loopback = race(endpoint, dump, kRounds, {});
    long hwmAfter = statusKiB("VmHWM:");
    kill(oss, SIGTERM);
    waitExit(oss);

    // The uplink race: a smaller file, the same shape of work.
    const fs::path uplinkDump = dir / "uplink-crash.dmp";
    fs::copy_file(dump, uplinkDump);
    fs::resize_file(uplinkDump, uintmax_t(std::min(mib, kUplinkMiB)) << 20);
    const std::string uplinkEndpoint = startStore(dir, "uplink", kUplinkBytesPerSecond, kStoreKey, oss);
    if (uplinkEndpoint.empty()) return 1;
    Race uplink = race(uplinkEndpoint, uplinkDump, 2, {"--limit-rate", std::to_string(kUplinkBytesPerSecond)});
    kill(oss, SIGTERM);
    waitExit(oss);
    base::log::setOutput(nullptr);
    fs::remove_all(dir);

    double growthMiB = double(hwmAfter - hwmBefore) / 1024.0;
    double ratio = loopback.curl / loopback.ours;
    std::printf("upload: %ld MiB dump into the stand-in object store on loopback, best of %d runs each\n", mib, kRounds);
    std::printf("  curl PUT (same head)          %7.3f s  %7.1f MiB/s\n", loopback.curl, double(mib) / loopback.curl);
    std::printf("  object client (MD5 + PUT)     %7.3f s  %7.1f MiB/s\n", loopback.ours, double(mib) / loopback.ours);
    std::printf("    of which the MD5 pass       %7.3f s\n", md5Secs);
    std::printf("  ratio %.2f (goal >= 0.80): %s\n", ratio, ratio >= 0.8 ? "met" : "NOT MET");
    std::printf("  peak resident memory grew by %.1f MiB (goal < 8): %s\n", growthMiB, growthMiB < 8 ? "met" : "NOT MET");
    const long uplinkMiB = std::min(mib, kUplinkMiB);
    double uplinkRatio = uplink.curl / uplink.ours;
    std::printf("uplink: %ld MiB over 100 Mbit/s (store reads and curl sends at %.1f MB/s), best of 2 runs each\n",
                uplinkMiB, double(kUplinkBytesPerSecond) / 1e6);
    std::printf("  curl PUT (same head)          %7.3f s  %7.1f MiB/s\n", uplink.curl, double(uplinkMiB) / uplink.curl);
    std::printf("  object client (MD5 + PUT)     %7.3f s  %7.1f MiB/s\n", uplink.ours, double(uplinkMiB) / uplink.ours);
    std::printf("  ratio %.2f (goal >= 0.97): %s\n", uplinkRatio, uplinkRatio >= 0.97 ? "met" : "NOT MET");
    return ratio >= 0.8 && growthMiB < 8 && uplinkRatio >= 0.97 ? 0 : 1;
}
