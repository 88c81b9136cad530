#pragma once
// Who may order what: a privileged command is acted on only when the program that sent it lies in
// a folder that only administrators can write, the install folders of the role's applications
// and the folders the settings add. Every other local program can reach the datagram port too.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/udpOwner.h"

namespace config {
struct RegConfigs;
}

namespace monitor {

inline constexpr const char* kRefused = "command refused, untrusted sender:";
// Checked whatever the settings say: it has the service start a program with the sender's options.
inline constexpr const char* kAlwaysChecked = "updateSoftware";
// The commands the settings may add to it.
inline constexpr const char* kCheckable[] = {"sciSnapshot", "initLive", "login", "logout"};

// The folders to compare with, each as os::samePathKey of its final path ending with a separator.
// A folder that does not exist, is not absolute, or is a whole drive or the root (an install path
// missing from the registry reads as a lone separator) is left out.
std::vector<std::string> trustedFolders(const config::RegConfigs& reg, const std::vector<std::string>& extra);

struct Verdict {
    bool trusted = false;
    std::string reason;  // why not, when not
};

// The decision on one sender: owner is what the system told about the socket the datagram came
// from, arrivedAt when the datagram was read (on the owners' clock, 0 where there is none).
Verdict judge(const base::Result<os::UdpOwner>& owner, int64_t arrivedAt, const std::vector<std::string>& folders);

class SenderCheck {
public:
    explicit SenderCheck(std::chrono::milliseconds logGap = std::chrono::minutes(1));

    // True when the settings or the rule above have cmd checked.
    bool checked(const std::string& cmd) const;
    // True when cmd from this sender may be acted on. A refusal is logged, at most once a logGap.
    bool allow(const std::string& cmd, const os::UdpSource& from, int64_t arrivedAt);

private:
    void refused(const std::string& cmd, const std::string& who, const std::string& reason);

    std::chrono::milliseconds logGap_;
    os::UdpOwners owners_;
    std::optional<std::chrono::steady_clock::time_point> lastLine_;
    int64_t unsaid_ = 0;  // refusals since the last line
};

}  // namespace monitor
