// Upload of a large dump: the object-storage client (MD5 pass, signed PUT, body streamed from the
// file) against a plain HTTP PUT of the same file with curl, both into the stand-in object store on
// loopback, which does the same work for both (MD5 check, write to disk). Also the growth of the
// process's peak resident memory over the uploads: the body is never held whole.
//   bench_upload [MiB]   (default 200)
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

#include "base/log.h"
#include "biz/storage/object.h"
#include "os/crypto.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kRounds = 3;
constexpr const char* kId = "LTAI5tBenchUpload";
constexpr const char* kSecret = "BenchUploadSecretOfThirtyChr30";
constexpr const char* kRegion = "cn-bench";

long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    long mib = argc > 1 ? std::atol(argv[1]) : 200;
    auto dir = fs::temp_directory_path() / ("halden-bench-upload-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::FILE* quiet = std::fopen((dir / "service.log").string().c_str(), "w");
    base::log::setOutput(quiet);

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

    // The stand-in object store, its standard error to a file that names its port.
    const fs::path ossLog = dir / "oss.log";
    pid_t oss = spawn({"sh", "-c", "exec node \"$0\" --dir \"$1\" --id \"$2\" --secret \"$3\" --region \"$4\" 2>\"$5\"",
                       OSS_STANDIN_JS, (dir / "store").string(), kId, kSecret, kRegion, ossLog.string()});
    std::string port;
    for (int i = 0; i < 200 && port.empty(); ++i) {
        std::smatch m;
        std::string text = readAll(ossLog);
        if (std::regex_search(text, m, std::regex(R"(listening (\d+)\n)"))) port = m[1].str();
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (port.empty()) {
        std::fprintf(stderr, "the stand-in object store did not start\n");
        kill(oss, SIGTERM);
        return 1;
    }
    const std::string endpoint = "http://127.0.0.1:" + port;
    auto client = storage::oss::Client::New(endpoint, kId, kSecret, {"", kRegion});
    auto bucket = client->GetBucket("classroom-files");

    auto ours = [&](int round) {
        auto start = Clock::now();
        auto ok = bucket->PutObjectFromFile("bench/ours-" + std::to_string(round) + ".dmp", dump.string());
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (!ok) {
            std::fprintf(stderr, "upload failed: %s\n", ok.error().text.c_str());
            std::exit(1);
        }
        return secs;
    };
    // curl sends the same signed head (so the stand-in takes the body) with the body from the file.
    auto curl = [&](int round) {
        auto md5 = os::md5File(dump.string());
        auto req = bucket->signedPut("bench/curl-" + std::to_string(round) + ".dmp", os::base64(*md5),
                                     storage::oss::contentTypeOf(dump.string()), std::chrono::system_clock::now());
        std::vector<std::string> args = {"curl", "-sS", "-f", "-o", "/dev/null", "-T", dump.string(), "-H", "Expect:"};
        for (const auto& [k, v] : req->headers) args.insert(args.end(), {"-H", k + ": " + v});
        args.push_back(req->url);
        auto start = Clock::now();
        int rc = waitExit(spawn(args));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        if (rc != 0) {
            std::fprintf(stderr, "curl failed with %d\n", rc);
            std::exit(1);
        }
        return secs;
    };

    auto md5Start = Clock::now();
    (void)os::md5File(dump.string());
    double md5Secs = std::chrono::duration<double>(Clock::now() - md5Start).count();

    long hwmBefore = statusKiB("VmHWM:");
    double best = 1e9, bestCurl = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bestCurl = std::min(bestCurl, curl(round));
        best = std::min(best, ours(round));
        fs::remove_all(dir / "store" / "classroom-files");
    }
    long hwmAfter = statusKiB("VmHWM:");
    kill(oss, SIGTERM);
    waitExit(oss);
    base::log::setOutput(nullptr);
    fs::remove_all(dir);

    double growthMiB = double(hwmAfter - hwmBefore) / 1024.0;
    double ratio = bestCurl / best;
    std::printf("upload: %ld MiB dump into the stand-in object store on loopback, best of %d runs each\n", mib, kRounds);
    std::printf("  curl PUT (same head)          %7.3f s  %7.1f MiB/s\n", bestCurl, double(mib) / bestCurl);
    std::printf("  object client (MD5 + PUT)     %7.3f s  %7.1f MiB/s\n", best, double(mib) / best);
    std::printf("    of which the MD5 pass       %7.3f s\n", md5Secs);
    std::printf("  ratio %.2f (goal >= 0.80): %s\n", ratio, ratio >= 0.8 ? "met" : "NOT MET");
    std::printf("  peak resident memory grew by %.1f MiB (goal < 8): %s\n", growthMiB, growthMiB < 8 ? "met" : "NOT MET");
    return ratio >= 0.8 && growthMiB < 8 ? 0 : 1;
}
