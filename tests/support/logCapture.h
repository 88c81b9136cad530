#pragma once
// Sends the service log to a temporary file for the life of the object.
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <vector>
#include <thread>
#include <string>

#include "base/log.h"

namespace testing_support {

class LogCapture {
public:
    LogCapture() : f_(std::tmpfile()) { base::log::setOutput(f_); }
    ~LogCapture() {
        base::log::setOutput(nullptr);
        std::fclose(f_);
    }
    std::string text() const {
        std::fflush(f_);
        std::string out;
        std::rewind(f_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
        std::fseek(f_, 0, SEEK_END);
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
    std::FILE* f_;
};

}  // namespace testing_support
