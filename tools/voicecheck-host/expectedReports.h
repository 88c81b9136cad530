#pragma once
// How many "speechDataReport" events the commands sent so far will bring, following the
// plug-in's recording state: a recording in progress is evaluated once, when its own StopRecord
// arrives or when a StartRecord of another context interrupts it. A stop without a matching
// recording, a second stop of the same recording and a command the plug-in did not accept bring
// nothing.
#include <optional>
#include <string>

namespace voicecheck_host {

class ExpectedReports {
public:
    void Started(const std::string& context) {
        if (current_ && !stopped_ && *current_ != context) ++count_;
        current_ = context;
        stopped_ = false;
    }
    void Stopped(const std::string& context) {
        if (!current_ || stopped_ || *current_ != context) return;
        ++count_;
        stopped_ = true;
    }
    int Count() const { return count_; }

private:
    std::optional<std::string> current_;
    bool stopped_ = false;  // its report is on the way
    int count_ = 0;
};

}  // namespace voicecheck_host
