// halden-client-service: the command line and the start-up order.
#include <string>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/timeFormat.h"
#include "biz/status.h"
#include "buildInfo.h"
#include "config/config.h"
#include "os/adminEvents.h"
#include "os/fileAccess.h"
#include "os/memory.h"
#include "os/paths.h"
#include "os/serviceHost.h"
#include "platform.h"

namespace {

const os::ServiceDefinition kDefinition{
    .name = "VerdaneProtect",
    .displayName = "zarvo verdane server ",
    .description = "Vantrel双师客户端守护服务",
};

}  // namespace

int main(int argc, char** argv) {
    using base::cat;
    namespace log = base::log;
    os::limitRetainedMemory();

    const os::ServiceDefinition def = kDefinition;
    const std::vector<std::string> words = os::commandLine(argc, argv);
    const std::string argv0 = words.empty() ? "" : words[0];
    const std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());

    // The service path is what the service manager starts: its failures and conclusions go to the
    // administrators' event view as well. Named before the settings load, whose failure is one.
    if (args.empty()) {
        os::setEventSource(def.name);
        log::onFatal([](std::string_view m) { os::reportEvent(os::EventKind::error, m); });
    }

    config::Storage.RunPath = os::programFolder(argv0);
    log::line(config::Storage.RunPath);

    status::agent().setVersion(base::join(BVERSION, GITHEAD, BTIME));
    // Never freed: the business tasks use it until the process ends.
    auto* services = new Platform;
    (void)services->Init(config::Storage.RunPath, args, argv0);

    auto host = os::ServiceHost::Create(def, *services);
    if (!host) log::fatal(cat("Init service error:", host.error()));

    if (args.empty()) {
        std::string path = cat(config::Storage.RunPath, os::kSep, "server-",
                               base::dayOfYear(std::chrono::system_clock::now()), ".log");
        auto file = os::openAppend(path);
        if (!file) log::fatal(file.error().text);
        log::setOutput(*file);
        auto r = (*host)->Run();
        if (!r) log::fatal(cat("Run programe error:", r.error()));
        log::setOutput(nullptr);
        std::fclose(*file);
        return 0;
    }

    const std::string& word = args[0];
    log::println("Args[1]:", word);
    if (word == "v") {
        log::out(cat("业务版本： ", BVERSION));
        log::out(cat("Git版本： ", GITHEAD));
        log::out(cat("编译时间： ", BTIME));
    } else if (word == "debug") {
        if (auto r = (*host)->Run(); !r) log::fatal(cat("debug programe error:", r.error()));
    } else if (word == "install") {
        // The settings hold the buckets' key secrets: only the service's account and the
        // administrators may read them. The file is made anew with that access from its creation,
        // so a handle opened on it while it was readable does not follow later edits. Done first,
        // so a refusal leaves nothing installed.
        if (auto r = os::remakeForAdmins(config::DefaultPath(config::Storage.RunPath)); !r)
            log::fatal(cat("Install service error:", r.error()));
        if (auto r = (*host)->Install(); !r) log::fatal(cat("Install service error:", r.error()));
        log::line("server is installed");
    } else if (word == "uninstall") {
        (void)(*host)->StopService();  // the service may not be running
        if (auto r = (*host)->Uninstall(); !r) log::fatal(cat("Uninstall service error:", r.error()));
        log::line("server is uninstalled");
    } else {
        log::line("command errer");
    }
    return 0;
}
