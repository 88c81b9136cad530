#include "support/ossStandin.h"

#include <signal.h>

#include <random>
#include <regex>

#include "integration/programRun.h"

namespace testing_support {

struct OssStandin::Impl {
    std::unique_ptr<Process> proc;
};

OssStandin::OssStandin() : impl_(std::make_unique<Impl>()) {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() / ("oss-standin-" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    impl_->proc = std::make_unique<Process>(
        "/usr/bin/env", std::vector<std::string>{"node", OSS_STANDIN_JS, "--dir", dir_.string(), "--id", kId, "--secret",
                                                 kSecret, "--region", kRegion, "--port", "0"});
    // The newline belongs to the match: output that has only arrived as far as "listening 48" must
    // not pass for the whole port.
    std::regex first(R"(listening (\d+)\n)");
    impl_->proc->waitForErr([&](const std::string& s) {
        std::smatch m;
        if (!std::regex_search(s, m, first)) return false;
        url_ = "http://127.0.0.1:" + m[1].str();
        return true;
    });
}

OssStandin::~OssStandin() {
    impl_->proc->signal(SIGTERM);
    impl_->proc->wait();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path OssStandin::object(const std::string& bucket, const std::string& key) const {
    // Going through char8_t makes the path read the key as UTF-8 on every platform, whatever the
    // narrow encoding is.
    return dir_ / bucket / std::filesystem::path(reinterpret_cast<const char8_t*>(key.c_str()));
}

bool OssStandin::waitOutput(const std::function<bool(const std::string&)>& cond, int timeoutMs) const {
    return impl_->proc->waitForErr(cond, timeoutMs);
}

std::string OssStandin::output() const {
    std::string err;
    // The condition accepts whatever text it is given, so this takes a copy and does not wait for
    // more.
    impl_->proc->waitForErr([&](const std::string& s) {
        err = s;
        return true;
    }, 1);
    return err;
}

}  // namespace testing_support
