// halden-peer: the classroom's LAN side of the material cache, in a program of its own that runs
// without the agent's rights.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "biz/rcsManager/peers/lanProgram.h"
#include "net/peerProtocol.h"
#include "os/lanService.h"
#include "os/processUser.h"
#include "os/serviceHost.h"
#include "os/userProcess.h"
#include "peer/options.h"
#include "peer/peerProgram.h"

namespace {

using rcsManager::peers::kLanServiceName;

class PeerService final : public os::ServiceProgram {
public:
    explicit PeerService(peer::Options o) : opt_(std::move(o)) {}
    // Under the service manager the agent's secret is the start argument.
    void StartArguments(std::vector<std::string> args) override {
        if (!args.empty() && !args[0].empty()) opt_.secret = std::move(args[0]);
    }
    base::Result<> Start() override { return program_.emplace(std::move(opt_)).Start(); }
    base::Result<> Stop() override {
        if (program_) program_->Stop();
        return {};
    }

private:
    peer::Options opt_;
    std::optional<peer::PeerProgram> program_;
};

int install(const std::vector<std::string>& args) {
    auto opt = peer::parseOptions(args);
    if (!opt) {
        std::fputs((opt.error().text + "\n" + peer::kUsage).c_str(), stderr);
        return 2;
    }
    auto r = os::installLanService(rcsManager::peers::lanServiceDefinition({}, args, opt->port));
    if (!r) {
        base::log::println("halden-peer install:", r.error());
        return 1;
    }
    base::log::println("halden-peer installed;", r->restrictedToken ? "write-restricted token"
                                                 : r->serviceSid    ? "service SID without a write-restricted token"
                                                                    : "no service SID on this system");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Out of the environment before anything else: the program's account may be shared with
    // programs that could read it there.
    auto secret = os::takeEnvironment(std::string(net::peer::kSecretEnv));
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "install") return install({args.begin() + 1, args.end()});
    if (args.size() == 1 && args[0] == "uninstall") {
        auto r = os::uninstallLanService(kLanServiceName);
        if (!r) base::log::println("halden-peer uninstall:", r.error());
        return r ? 0 : 1;
    }
    auto opt = peer::parseOptions(args);
    if (!opt) {
        std::fputs((opt.error().text + "\n" + peer::kUsage).c_str(), stderr);
        return 2;
    }
    if (secret) opt->secret = std::move(*secret);
    // Everything this program does faces the LAN: never with the superuser's rights, unless the
    // superuser is the very account it is told to run as.
    if (os::runsAsSuperuser() && opt->user.empty()) {
        base::log::line("halden-peer does not run as root: name the account to become with --user");
        return 1;
    }
    if (!opt->user.empty()) {
        if (auto r = os::becomeUser(opt->user); !r) {
            base::log::println("halden-peer:", r.error());
            return 1;
        }
    }
    PeerService service(*opt);
    auto host = os::ServiceHost::Create({kLanServiceName, "halden peer", "", {}}, service);
    if (!host) {
        base::log::println("halden-peer:", host.error());
        return 1;
    }
    if (auto r = (*host)->Run(); !r) {
        base::log::println("halden-peer:", r.error());
        return 1;
    }
    return 0;
}
