#pragma once
// The stand-in object store (standin/oss/server.js under node) as a process of a benchmark's own,
// and the small process helpers the upload benchmarks share. The including target defines
// OSS_STANDIN_JS, the script's path.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

inline std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

inline int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The access key the store checks signatures with.
struct StoreKey {
    const char* id;
    const char* secret;
    const char* region;
};

// Starts the stand-in object store in dir/name, reading at most rate bytes a second (0: no limit);
// its address, or empty when it did not start.
inline std::string startStore(const std::filesystem::path& dir, const std::string& name, long rate, const StoreKey& key,
                              pid_t& pid) {
    const std::filesystem::path log = dir / (name + ".log");
    pid = spawn({"sh", "-c",
                 "exec node \"$0\" --dir \"$1\" --id \"$2\" --secret \"$3\" --region \"$4\" --read-rate \"$5\" 2>\"$6\"",
                 OSS_STANDIN_JS, (dir / name).string(), key.id, key.secret, key.region, std::to_string(rate),
                 log.string()});
    for (int i = 0; i < 200; ++i) {
        std::smatch m;
        std::string text = readAll(log);
        if (std::regex_search(text, m, std::regex(R"(listening (\d+)\n)"))) return "http://127.0.0.1:" + m[1].str();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "the stand-in object store did not start\n");
    kill(pid, SIGTERM);
    return "";
}

}  // namespace benchsupport
