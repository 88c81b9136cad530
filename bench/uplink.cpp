// A classroom's uplink: 100 Mbit/s that drops, and a live class that needs it.
//  1. A 200 MiB dump goes up in parts through a link of 12.5 MB/s (the stand-in store reads no
//     faster) that is cut three times. Each try is a process of its own that knows only the upload
//     state on disk, so every resume is one across a restart of the service. The object must arrive
//     whole (its CRC-64 is the file's) with the bytes sent under 1.15 times the file's size.
//  2. The pace of an upload while a class is on: a class starts a second into the upload and ends
//     eight seconds in. Printed: how soon the upload slows, its rate against the cap of
//     [storage] classUploadKbps (2048 kbit/s), and how soon it is back to full speed.
//   bench_uplink [MiB]   (default 200)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "storeStandin.h"
#include "base/crc64.h"
#include "base/log.h"
#include "biz/storage/multipart.h"
#include "biz/storage/pacer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace benchsupport;
constexpr const char* kId = "LTAI5tBenchUplink";
constexpr const char* kSecret = "BenchUplinkSecretOfThirtyChr30";
constexpr const char* kRegion = "cn-bench";
constexpr benchsupport::StoreKey kStoreKey{kId, kSecret, kRegion};
constexpr long kLinkBytesPerSecond = 12'500'000;
constexpr uint64_t kPartSize = 8 << 20;
constexpr uint64_t kCapKbps = 2048;


storage::oss::Bucket bucketAt(const std::string& endpoint) {
    auto client = storage::oss::Client::New(endpoint, kId, kSecret, {"", kRegion});
    return *client->GetBucket("classroom-files");
}

// One try of the part upload, in a process of its own: prints the bytes it handed to the
// connection and exits 0 when the object is stored and confirmed.
int attempt(const std::string& endpoint, const std::string& key, const std::string& file, const std::string& stateDir) {
    base::log::setOutput(std::fopen((fs::path(stateDir) / "attempts.log").c_str(), "a"));
    uint64_t sent = 0;
    auto held = os::HeldFile::OpenPath(file);
    if (!held) {
        std::fprintf(stderr, "%s\n", held.error().text.c_str());
        return 3;
    }
    auto ok = storage::oss::PutLargeFile(bucketAt(endpoint), key, *held,
                                         {stateDir, kPartSize, {}, [&](size_t n) { sent += n; }});
    std::printf("%llu\n", (unsigned long long)sent);
    if (!ok) std::fprintf(stderr, "%s\n", ok.error().text.c_str());
    return ok ? 0 : 3;
}

struct Resumed {
    int tries = 0;
    uint64_t sent = 0;
    bool whole = false;
    double seconds = 0;
};

Resumed resumedUpload(const char* self, const fs::path& dir, const fs::path& file, uint64_t size) {
    pid_t oss = -1;
    const std::string endpoint = startStore(dir, "resume", kLinkBytesPerSecond, kStoreKey, oss);
    Resumed r;
    if (endpoint.empty()) return r;
    // Cuts at a quarter, a half and three quarters of the bytes that reach the store.
    const std::string key = "fault/cut-" + std::to_string(size / 4) + "-" + std::to_string(size / 2) + "-" +
                            std::to_string(size * 3 / 4) + "/dumps/live-crash.dmp";
    const fs::path state = dir / "state";
    fs::create_directories(state);
    const auto start = Clock::now();
    for (r.tries = 1; r.tries <= 10; ++r.tries) {
        const fs::path out = dir / "attempt.out";
        pid_t pid = spawn({"sh", "-c", "exec \"$0\" --attempt \"$1\" \"$2\" \"$3\" \"$4\" >\"$5\" 2>>\"$6\"", self, endpoint,
                           key, file.string(), state.string(), out.string(), (dir / "attempts.err").string()});
        int rc = waitExit(pid);
        r.sent += std::strtoull(readAll(out).c_str(), nullptr, 10);
        if (rc == 0) break;
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const fs::path stored = dir / "resume" / "classroom-files" / key;
    std::ifstream in(stored, std::ios::binary);
    base::Crc64 theirs, ours;
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount())
        theirs.update(std::string_view(buf.data(), size_t(in.gcount())));
    std::ifstream src(file, std::ios::binary);
    while (src.read(buf.data(), std::streamsize(buf.size())) || src.gcount())
        ours.update(std::string_view(buf.data(), size_t(src.gcount())));
    r.whole = fs::exists(stored) && fs::file_size(stored) == size && theirs.value() == ours.value();
    if (!r.whole) std::fprintf(stderr, "%s", readAll(dir / "attempts.err").c_str());
    kill(oss, SIGTERM);
    waitExit(oss);
    return r;
}

struct Paced {
    double slowedMs = -1, rate = 0, fullMs = -1;
    bool stored = false;
};

// Progress samples of one upload while the class is switched on and off.
Paced pacedUpload(const fs::path& dir, const fs::path& file) {
    pid_t oss = -1;
    const std::string endpoint = startStore(dir, "paced", kLinkBytesPerSecond, kStoreKey, oss);
    Paced p;
    if (endpoint.empty()) return p;
    std::atomic<bool> inClass{false};
    const uint64_t cap = kCapKbps * 1000 / 8;
    storage::Pacer pacer([&] { return inClass.load() ? cap : uint64_t(0); });
    std::atomic<uint64_t> sent{0};
    std::atomic<bool> done{false};
    std::thread up([&] {
        auto ok = bucketAt(endpoint).PutObjectFromFile("bench/paced.dmp", file.string(),
                                                       [&](uint64_t n) { sent.store(n); }, [&](size_t n) { pacer.take(n); });
        p.stored = bool(ok);
        done = true;
    });
    // Waits for the MD5 pass and the first bytes, then samples every 20 ms.
    while (sent.load() == 0 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto t0 = Clock::now();
    struct Sample {
        double t;
        uint64_t bytes;
    };
    std::vector<Sample> samples;
    auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    bool on = false, off = false;
    while (!done && Clock::now() < at(14)) {
        double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!on && t >= 1) inClass = on = true;
        if (!off && t >= 8) {
            inClass = false;
            off = true;
        }
        samples.push_back({t, sent.load()});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    up.join();
    // Rate over the 200 ms before each sample.
    auto rateAt = [&](size_t i) {
        size_t j = i;
        while (j > 0 && samples[i].t - samples[j].t < 0.2) --j;
        return samples[i].t > samples[j].t ? double(samples[i].bytes - samples[j].bytes) / (samples[i].t - samples[j].t) : 0;
    };
    auto bytesAt = [&](double t) {
        for (const auto& s : samples)
            if (s.t >= t) return std::pair(s.t, s.bytes);
        return std::pair(samples.back().t, samples.back().bytes);
    };
    for (size_t i = 0; i < samples.size(); ++i) {
        if (p.slowedMs < 0 && samples[i].t > 1.2 && rateAt(i) < 2.0 * double(cap)) p.slowedMs = (samples[i].t - 1) * 1000;
        if (p.fullMs < 0 && samples[i].t > 8 && rateAt(i) > 10.0 * double(cap)) p.fullMs = (samples[i].t - 8) * 1000;
    }
    auto [ta, ba] = bytesAt(3);
    auto [tb, bb] = bytesAt(7.9);
    if (tb > ta) p.rate = double(bb - ba) / (tb - ta);
    kill(oss, SIGTERM);
    waitExit(oss);
    return p;
}

void makeDump(const fs::path& p, long mib) {
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = char((i * 131 + i / 977) & 0xff);
    for (long i = 0; i < mib; ++i) {
        block[0] = char(i);
        block[1] = char(i >> 8);
        out.write(block.data(), std::streamsize(block.size()));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "--attempt") return attempt(argv[2], argv[3], argv[4], argv[5]);
    long mib = argc > 1 ? std::atol(argv[1]) : 200;
    auto dir = fs::temp_directory_path() / ("halden-bench-uplink-" + std::to_string(getpid()));
    fs::create_directories(dir);
    base::log::setOutput(std::fopen((dir / "service.log").string().c_str(), "w"));
    const fs::path dump = dir / "live-crash.dmp";
    makeDump(dump, mib);
    const uint64_t size = uint64_t(mib) << 20;

    Resumed r = resumedUpload(argv[0], dir, dump, size);
    const double factor = double(r.sent) / double(size);
    std::printf("resumed upload: %ld MiB in %llu MiB parts over 12.5 MB/s, cut at 1/4, 1/2 and 3/4, each try a new process\n",
                mib, (unsigned long long)(kPartSize >> 20));
    std::printf("  tries %d, %.1f s, object whole (CRC-64 matches): %s\n", r.tries, r.seconds, r.whole ? "yes" : "NO");
    std::printf("  bytes sent %.3f x the file (goal < 1.15): %s\n", factor, factor < 1.15 ? "met" : "NOT MET");

    const fs::path paced = dir / "paced.dmp";
    makeDump(paced, 40);
    Paced p = pacedUpload(dir, paced);
    const double cap = double(kCapKbps * 1000 / 8);
    const double off = p.rate / cap - 1;
    std::printf("paced upload: 40 MiB over 12.5 MB/s, class from 1 s to 8 s, cap %llu kbit/s\n",
                (unsigned long long)kCapKbps);
    std::printf("  slowed %.0f ms after the class began (goal < 1000): %s\n", p.slowedMs,
                p.slowedMs >= 0 && p.slowedMs < 1000 ? "met" : "NOT MET");
    std::printf("  rate in class %.0f kbit/s, %+.1f %% of the cap (goal within 15 %%): %s\n", p.rate * 8 / 1000, off * 100,
                off > -0.15 && off < 0.15 ? "met" : "NOT MET");
    std::printf("  full speed %.0f ms after the class ended (goal < 2000): %s\n", p.fullMs,
                p.fullMs >= 0 && p.fullMs < 2000 ? "met" : "NOT MET");
    std::printf("  stored: %s\n", p.stored ? "yes" : "NO");
    base::log::setOutput(nullptr);
    fs::remove_all(dir);
    bool met = r.whole && factor < 1.15 && p.slowedMs >= 0 && p.slowedMs < 1000 && off > -0.15 && off < 0.15 &&
               p.fullMs >= 0 && p.fullMs < 2000 && p.stored;
    return met ? 0 : 1;
}
