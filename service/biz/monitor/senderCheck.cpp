/*
 * Decides whether a command that came in a datagram may be acted on, by where the sending program
 * lies on the disk. allow looks up the owner of the sender's socket, builds the folder list afresh
 * from the registry and the settings, and leaves the decision to judge, which works from its
 * arguments alone. A refusal goes through refused, which thins the log and keeps its count between
 * calls. checked only tells whether a command needs this; allow does not ask it.
 */
#include "biz/monitor/senderCheck.h"

#include <algorithm>
#include <filesystem>

#include "base/log.h"
#include "config/config.h"
#include "config/regConfig.h"
#include "os/paths.h"

namespace monitor {

namespace {
// This service's own key: it sends no commands to itself.
constexpr const char* kOwnKey = "warden";
}  // namespace

std::vector<std::string> trustedFolders(const config::RegConfigs& reg, const std::vector<std::string>& extra) {
    std::vector<std::string> named;
    for (const auto& [key, rec] : reg.RegM)
        if (key != kOwnKey) named.push_back(rec.InstallPath);
    named.insert(named.end(), extra.begin(), extra.end());
    std::vector<std::string> keys;
    for (const auto& n : named) {
        if (n.empty() || !os::toPath(n).is_absolute()) continue;
        auto real = os::finalPath(n);
        if (!real) continue;
        const std::filesystem::path p = os::toPath(*real);
        // A path that is nothing but its root, such as a bare drive, would be a prefix of every
        // program on it.
        if (!p.has_relative_path()) continue;
        std::string key = os::samePathKey(*real);
        // With the separator, /opt/app/ does not match /opt/apple/run; without it the bare prefix
        // would.
        if (key.back() != os::kSep) key += os::kSep;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
}

Verdict judge(const base::Result<os::UdpOwner>& owner, int64_t arrivedAt, const std::vector<std::string>& folders) {
    if (!owner) return {false, owner.error().text};
    if (owner->timed && (owner->boundAt == 0 || owner->createdAt == 0))
        return {false, "the system does not say when the socket was bound or the process created"};
    // A port can change hands: a socket bound later than the datagram arrived cannot have sent it.
    // A time of 0 is unknown and skips this test.
    if (owner->boundAt != 0 && arrivedAt != 0 && owner->boundAt > arrivedAt)
        return {false, "the socket was bound after the datagram arrived"};
    // Process numbers are reused, so a process younger than its socket is not the one that bound
    // it.
    if (owner->createdAt != 0 && owner->boundAt != 0 && owner->createdAt > owner->boundAt)
        return {false, "the process was created after the socket was bound"};
    if (owner->program.empty()) return {false, "the program of process " + std::to_string(owner->pid) + " is unknown"};
    const std::string key = os::samePathKey(owner->program);
    for (const auto& f : folders)
        if (key.size() > f.size() && key.starts_with(f)) return {true, {}};
    return {false, "the program lies outside the trusted folders"};
}

SenderCheck::SenderCheck(std::chrono::milliseconds logGap) : logGap_(logGap) {}

bool SenderCheck::checked(const std::string& cmd) const {
    if (cmd == kAlwaysChecked) return true;
    const auto& more = config::SysConf.CheckedCommands;
    return std::find(more.begin(), more.end(), cmd) != more.end();
}

bool SenderCheck::allow(const std::string& cmd, const os::UdpSource& from, int64_t arrivedAt) {
    auto owner = owners_.Find(from);
    Verdict v = judge(owner, arrivedAt, trustedFolders(config::RegConfs, config::SysConf.TrustedSenderFolders));
    if (v.trusted) return true;
    std::string who = !owner ? "port " + std::to_string(from.port)
                      : owner->program.empty() ? "process " + std::to_string(owner->pid)
                                               : owner->program;
    refused(cmd, who, v.reason);
    return false;
}

// A sender that keeps trying must not fill the log: one line a logGap, counting the others.
void SenderCheck::refused(const std::string& cmd, const std::string& who, const std::string& reason) {
    const auto now = std::chrono::steady_clock::now();
    if (lastLine_ && now - *lastLine_ < logGap_) {
        ++unsaid_;
        return;
    }
    lastLine_ = now;
    // Five refusals inside one gap print only the first; the next one after the gap prints with a
    // count of 4.
    if (unsaid_ > 0) base::log::println(kRefused, cmd, who, reason, "(and", unsaid_, "more since the last line)");
    else base::log::println(kRefused, cmd, who, reason);
    unsaid_ = 0;
}

}  // namespace monitor
