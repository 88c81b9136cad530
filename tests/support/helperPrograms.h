#pragma once
// Portable helpers for tests that start the small helper programs built beside them (the
// launch-program stand-in, holdUntil), on Linux and under wine alike.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/paths.h"

namespace testing_support {

// A fresh folder, removed at the end of the test.
class TempDir {
public:
    explicit TempDir(const std::string& name = "halden") {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return os::fromPath(path_); }

private:
    std::filesystem::path path_;
};

// A program built next to the running test.
inline std::filesystem::path besideTest(const std::string& fileName) {
    return os::toPath(os::executablePath().value()).parent_path() / fileName;
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until cond holds, looking again every few milliseconds; false on timeout.
inline bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 20000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The starts that the launch-program stand-in in dir recorded: one argument list per start.
inline std::vector<std::vector<std::string>> pelmoraStarts(const std::filesystem::path& dir) {
    std::vector<std::vector<std::string>> out;
    std::string text = slurp(dir / "Pelmora.args");
    size_t from = 0;
    for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
        out.push_back(nlohmann::json::parse(text.substr(from, nl - from)).get<std::vector<std::string>>());
    return out;
}

}  // namespace testing_support
