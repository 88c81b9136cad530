#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/strings.h"
#include "os/paths.h"
#include "os/serviceHost.h"

extern char** environ;

namespace os {

namespace {

sem_t stopSignal;
std::atomic<bool> stopRequested{false};

void onSignal(int) {
    stopRequested.store(true);
    sem_post(&stopSignal);  // async-signal-safe
}

const char* otherUnitDir() {
    const char* d = std::getenv("HALDEN_SYSTEMD_DIR");
    return d && *d ? d : nullptr;
}

std::string unitDir() { return otherUnitDir() ? otherUnitDir() : "/etc/systemd/system"; }

// systemctl is asked only for units in the system's folder: a unit written elsewhere (tests) is
// not the system's business.
bool systemdRunning() { return !otherUnitDir() && std::filesystem::exists("/run/systemd/system"); }

// Runs systemctl with the given arguments and waits for it; a failure is only reported.
base::Result<> systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (int e = posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ); e != 0)
        return base::fail(std::string("systemctl: ") + std::strerror(e));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return base::fail("systemctl " + args[1] + " failed with status " + std::to_string(WEXITSTATUS(status)));
    return {};
}

// A path as one word of a unit's command line: in double quotes, with backslash and quote escaped
// and "%" (specifiers) and "$" (variables) doubled, so the program runs from any folder name.
std::string unitWord(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '%' || c == '$') out += c;
        out += c;
    }
    return out + "\"";
}

// A path as a unit's setting value: only specifiers are expanded there.
std::string unitValue(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == '%') out += c;
        out += c;
    }
    return out;
}

class PosixServiceHost final : public ServiceHost {
public:
    PosixServiceHost(ServiceDefinition def, ServiceProgram& program) : def_(std::move(def)), program_(program) {}

    base::Result<> Run() override {
        sem_init(&stopSignal, 0, 0);
        struct sigaction sa{};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);

        if (auto r = program_.Start(); !r) return r;
        while (!stopRequested.load()) {
            if (sem_wait(&stopSignal) != 0 && errno != EINTR) break;
        }
        return program_.Stop();
    }

    base::Result<> Install() override {
        auto file = unitFile();
        if (std::filesystem::exists(file)) return base::fail("service " + def_.name + " already exists");
        auto exe = executablePath();
        if (!exe) return std::unexpected(exe.error());
        // A unit is made of lines: a path with a line break in it cannot be written into one.
        for (unsigned char c : *exe)
            if (c < 0x20 || c == 0x7F) return base::fail("program path " + base::quote(*exe) + " cannot stand in a unit file");
        std::error_code ec;
        std::filesystem::create_directories(unitDir(), ec);
        {
            std::ofstream out(file);
            out << "[Unit]\n"
                << "Description=" << def_.description << "\n"
                << "After=network.target\n\n"
                << "[Service]\n"
                << "Type=simple\n"
                << "ExecStart=" << unitWord(*exe) << "\n"
                << "WorkingDirectory=" << unitValue(std::filesystem::path(*exe).parent_path().string()) << "\n"
                << "Restart=on-failure\n\n"
                << "[Install]\n"
                << "WantedBy=multi-user.target\n";
            if (!out) return base::fail("write " + file + ": " + std::strerror(errno));
        }
        if (systemdRunning()) {
            auto r = systemctl({"daemon-reload"});
            if (r) r = systemctl({"enable", unitName()});
            if (!r) {
                // Nothing half installed: a later install starts from scratch.
                std::filesystem::remove(file, ec);
                (void)systemctl({"daemon-reload"});
                return r;
            }
        }
        return {};
    }

    base::Result<> Uninstall() override {
        auto file = unitFile();
        if (!std::filesystem::exists(file)) return base::fail("service " + def_.name + " is not installed");
        if (systemdRunning()) (void)systemctl({"disable", unitName()});
        std::error_code ec;
        if (!std::filesystem::remove(file, ec) || ec) return base::fail("remove " + file + ": " + ec.message());
        if (systemdRunning()) (void)systemctl({"daemon-reload"});
        return {};
    }

    base::Result<> StopService() override {
        if (!systemdRunning()) return base::fail("systemd is not running");
        if (!std::filesystem::exists(unitFile())) return base::fail("service " + def_.name + " is not installed");
        return systemctl({"stop", unitName()});
    }

private:
    std::string unitName() const { return def_.name + ".service"; }
    std::string unitFile() const { return unitDir() + "/" + unitName(); }

    ServiceDefinition def_;
    ServiceProgram& program_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceHost>> ServiceHost::Create(const ServiceDefinition& def, ServiceProgram& program) {
    if (def.name.empty()) return base::fail("service name is empty");
    return std::make_unique<PosixServiceHost>(def, program);
}

}  // namespace os
