#include "biz/updater/update.h"

#include "base/log.h"
#include "biz/status.h"
#include "config/config.h"
#include "os/launch.h"
#include "os/paths.h"

namespace updater {

namespace log = base::log;

SysUpdater::SysUpdater(UpdaterOptions opt) : opt_(std::move(opt)) {}

SysUpdater::~SysUpdater() { Stop(); }

void SysUpdater::StartUpdate(const std::string& exe, int64_t timer) {
    if (exe.empty() || task_.joinable()) return;
    const std::string sep = " --";
    size_t cut = exe.find(sep);
    prgm = exe.substr(0, cut);
    // The options keep their own two hyphens; the pieces between " --" are rejoined with one
    // blank each.
    while (cut != std::string::npos) {
        size_t from = cut + sep.size();
        cut = exe.find(sep, from);
        args += "--" + exe.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        if (cut != std::string::npos) args += ' ';
    }
    int64_t minutes = timer > 0 ? timer : kDefaultCycle;
    if (minutes > kMaxCycle) {
        log::println(kCycleClamped, timer, "using:", kMaxCycle);
        minutes = kMaxCycle;
    }
    cycle_ = opt_.minute * minutes;
    task_ = std::thread([this] { run(); });
}

void SysUpdater::run() {
    std::unique_lock lk(m_);
    for (;;) {
        if (cv_.wait_for(lk, cycle_, [this] { return stopped_; })) return;
        lk.unlock();
        CallUpdater();
        lk.lock();
    }
}

void SysUpdater::CallUpdater() { CallUpdaterWithArgs(args); }

std::string SysUpdater::LauncherPath() const {
    std::string folder = opt_.folder.empty() ? config::Storage.RunPath : opt_.folder;
    std::string path = folder + os::kSep + kLauncher;
    const std::string twice(2, os::kSep);
    for (size_t p = path.find(twice); p != std::string::npos; p = path.find(twice, p + 1)) path.erase(p, 1);
    return path;
}

void SysUpdater::CallUpdaterWithArgs(const std::string& a) {
    log::println("启动升级服务，升级服务地址：", prgm, "启动参数:", a);
    auto& last = status::agent().updater;
    if (prgm.empty()) {
        last.set(std::string("no updater configured"));
        return;
    }
    if (auto r = os::startDetached(LauncherPath(), {prgm, a}); !r) {
        log::println("升级服务启动异常， error:", r.error());
        last.set(r.error().text);
    } else {
        last.set(std::string("started"));
    }
}

void SysUpdater::OrderUpdate(const std::string& a) {
    {
        std::lock_guard lk(orderM_);
        const auto now = std::chrono::steady_clock::now();
        // Without a configured updater nothing starts, so nothing is counted either.
        if (!prgm.empty()) {
            if (lastOrder_ && now - *lastOrder_ < opt_.orderGap) {
                using std::chrono::duration_cast;
                using std::chrono::milliseconds;
                log::println(kOrderSkipped, "the last launch on command was",
                             duration_cast<milliseconds>(now - *lastOrder_).count(), "ms ago, at most one every",
                             opt_.orderGap.count(), "ms");
                return;
            }
            lastOrder_ = now;
        }
    }
    CallUpdaterWithArgs(a);
}

void SysUpdater::Stop() {
    {
        std::lock_guard lk(m_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (task_.joinable()) task_.join();
}

}  // namespace updater
