#include "biz/rcsManager/peers/lanProgram.h"

#include "base/log.h"
#include "base/strings.h"
#include "net/peerProtocol.h"
#include "os/fileAccess.h"
#include "os/userProcess.h"

namespace rcsManager::peers {

std::vector<std::string> lanProgramArgs(const LanProgramOptions& opt) {
    std::vector<std::string> args{"--store", opt.store, "--port", std::to_string(opt.port)};
    if (!opt.hosts.empty()) {
        std::string hosts;
        for (const auto& h : opt.hosts) hosts += (hosts.empty() ? "" : ",") + h;
        args.insert(args.end(), {"--hosts", hosts});
    }
    args.insert(args.end(), opt.extraArgs.begin(), opt.extraArgs.end());
    return args;
}

std::string lanProgramUser(const std::string& setting, const std::function<bool(const std::string&)>& accountExists) {
    if (!setting.empty()) return setting;
    return accountExists(kLanAccount) ? kLanAccount : kSharedAccount;
}

os::LanServiceDefinition lanServiceDefinition(const std::string& program, std::vector<std::string> args, int port) {
    os::LanServiceDefinition def;
    def.name = kLanServiceName;
    def.program = program;
    def.displayName = "halden peer";
    def.description = "Shares verified course materials with the classroom's other PCs";
    def.args = std::move(args);
    def.port = port;
    // Sooner than the agent's own service: the room waits for its copies. A service restarted so
    // has no start argument, so no secret: it serves the room again, and the agent takes its
    // list again after the agent's next start.
    def.recovery = os::ServiceRecovery{std::chrono::seconds(5), 2, std::chrono::hours(1)};
    return def;
}

void stopLeftLanService(const std::string& program) {
    if (!os::kLanProgramIsService) return;
    auto r = os::stopLanService(kLanServiceName, program);
    if (!r) base::log::println("halden-peer service not stopped:", r.error());
    else if (*r == os::LanServiceStop::stopped) base::log::line("halden-peer service stopped: sharing is off");
    else if (*r == os::LanServiceStop::otherProgram)
        base::log::println("halden-peer service left running: it runs another program than", program);
}

LanProgram::LanProgram(LanProgramOptions opt) : opt_(std::move(opt)) {}

LanProgram::~LanProgram() { Stop(); }

bool LanProgram::settingsClosed() {
    if (opt_.settings.empty() || !os::readableBy(opt_.user, opt_.settings)) return true;
    // The settings hold the buckets' key secrets: closed to everybody but the service's account
    // before a program of another account starts.
    if (auto r = os::restrictToAdmins(opt_.settings); !r) {
        base::log::println("halden-peer not started: user", opt_.user, "could read", opt_.settings, "and", r.error());
        return false;
    }
    base::log::println("settings file", opt_.settings, "closed to other users before halden-peer starts");
    return !os::readableBy(opt_.user, opt_.settings);
}

void LanProgram::Start() {
    if (os::kLanProgramIsService) {
        service_ = true;
        runService();
        return;
    }
    if (!settingsClosed()) return;
    if (auto r = os::reachableBy(opt_.user, opt_.store); !r)
        base::log::println("halden-peer cannot serve", opt_.store + ":", r.error());
    task_ = std::thread([this] { watch(); });
}

void LanProgram::watch() {
    auto wait = opt_.firstRestart;
    const auto args = lanProgramArgs(opt_);
    std::vector<os::EnvVar> env;
    if (!opt_.secret.empty()) env.push_back({std::string(net::peer::kSecretEnv), opt_.secret});
    while (true) {
        auto pid = os::startAsUser(opt_.user, opt_.program, args, env);
        if (!pid) {
            base::log::println("halden-peer not started:", pid.error());
            return;
        }
        auto began = std::chrono::steady_clock::now();
        {
            std::lock_guard lk(m_);
            pid_ = *pid;
            ++starts_;
            cv_.notify_all();
            if (stopped_) os::askToEnd(pid_);
        }
        base::log::println("halden-peer started as user", opt_.user, "pid", *pid, "port", opt_.port);
        auto end = os::waitEnd(*pid);
        std::unique_lock lk(m_);
        pid_ = 0;
        if (stopped_) return;
        base::log::println("halden-peer ended:", end ? base::cat("exit code ", *end) : end.error().text);
        // A program that ran a while is started again soon; one that keeps ending at once is
        // given longer and longer pauses.
        if (std::chrono::steady_clock::now() - began > opt_.longestRestart) wait = opt_.firstRestart;
        cv_.wait_for(lk, wait, [this] { return stopped_; });
        if (stopped_) return;
        wait = std::min(wait * 2, opt_.longestRestart);
    }
}

// The service's account has no access to the settings file and the store is the agent's to
// grant, so only the command line and the firewall rules for the port are set here.
void LanProgram::runService() {
    auto def = lanServiceDefinition(opt_.program, lanProgramArgs(opt_), opt_.port);
    auto in = os::installLanService(def);
    if (!in) {
        base::log::println("halden-peer service not registered:", in.error());
        return;
    }
    base::log::println("halden-peer service registered:", opt_.program, "port", opt_.port,
                       in->restrictedToken ? "write-restricted token"
                       : in->serviceSid    ? "service SID without a write-restricted token"
                                           : "no service SID on this system");
    if (in->recoveryFault.empty()) base::log::line("halden-peer service set to restart after a crash");
    else base::log::println("halden-peer service not restarted after a crash:", in->recoveryFault);
    if (std::lock_guard lk(m_); stopped_) return;
    // A service still running an older command line is started again with the new one; one
    // running at all holds the secret of an earlier start of the agent, or none.
    std::vector<std::string> startArgs;
    if (!opt_.secret.empty()) startArgs.push_back(opt_.secret);
    auto run = os::startLanService(kLanServiceName, in->changed || !startArgs.empty(), startArgs);
    if (!run) {
        base::log::println("halden-peer service not started:", run.error());
        return;
    }
    {
        std::lock_guard lk(m_);
        ++starts_;
        cv_.notify_all();
    }
    base::log::println("halden-peer service", run == os::LanServiceRun::started ? "started"
                                              : run == os::LanServiceRun::restarted
                                                  ? (in->changed ? "restarted with the new settings" : "restarted for this start of the agent")
                                                  : "already running",
                       "port", opt_.port);
}

void LanProgram::Renew() {
    if (!service_) return;
    std::lock_guard lk(m_);
    const auto now = std::chrono::steady_clock::now();
    if (stopped_ || renewing_ || (renewed_ != std::chrono::steady_clock::time_point{} && now - renewed_ < std::chrono::minutes(1)))
        return;
    renewing_ = true;
    renewed_ = now;
    // The renewal before has ended: it cleared renewing_ as its last step.
    if (task_.joinable()) task_.join();
    task_ = std::thread([this] {
        base::log::line("halden-peer service answers without this start's secret: started again");
        runService();
        std::lock_guard lk(m_);
        renewing_ = false;
    });
}

void LanProgram::Stop() {
    {
        std::lock_guard lk(m_);
        if (stopped_) return;
        stopped_ = true;
        if (pid_ > 0) os::askToEnd(pid_);
        cv_.notify_all();
    }
    if (task_.joinable()) task_.join();
    if (!service_) return;
    auto r = os::stopLanService(kLanServiceName, opt_.program);
    if (!r) base::log::println("halden-peer service not stopped:", r.error());
    else if (*r == os::LanServiceStop::stopped) base::log::line("halden-peer service stopped");
}

int64_t LanProgram::Pid() const {
    std::lock_guard lk(m_);
    return pid_;
}

bool LanProgram::WaitStarts(int n, std::chrono::milliseconds limit) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return starts_ >= n; });
}

}  // namespace rcsManager::peers
