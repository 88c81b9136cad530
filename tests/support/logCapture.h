#pragma once
// Sends the service log to a temporary file for the life of the object.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <vector>
#include <thread>
#include <string>

#include "base/log.h"

namespace testing_support {

// The log writes through one handle and the test reads through another: a shared handle has one
// position, and a line written while the test read would land in the middle of the file.
class LogCapture {
public:
    LogCapture() : path_(uniquePath()), w_(std::fopen(path_.string().c_str(), "wb")), r_(std::fopen(path_.string().c_str(), "rb")) {
        base::log::setOutput(w_);
    }
    ~LogCapture() {
        base::log::setOutput(nullptr);
        std::fclose(w_);
        std::fclose(r_);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        std::string out;
        std::rewind(r_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, r_)) > 0) out.append(buf, n);
        return out;
    }
    // The messages written so far, one a line, without their time stamps.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "<unstamped> " + line);
        }
        return out;
    }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
    // Waits until the log holds s (a line another task writes); false after timeoutMs.
    bool waitFor(const std::string& s, int timeoutMs = 20000) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!has(s)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static std::filesystem::path uniquePath() {
        static std::atomic<int> n{0};
        const auto id = std::to_string(std::random_device{}()) + "-" + std::to_string(n++);
        return std::filesystem::temp_directory_path() / ("halden-log-" + id + ".txt");
    }
    std::filesystem::path path_;
    std::FILE* w_;
    std::FILE* r_;
};

}  // namespace testing_support
