#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/task.h"
#include "os/launch.h"

extern char** environ;

namespace os {

namespace {

enum class Mode { detached, waited };

std::string spawnError(const std::string& program, int e) { return "start " + program + ": " + std::strerror(e); }

base::Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args, Mode mode) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (mode == Mode::detached) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // The console host blocks or catches signals for its own handling; the child starts clean.
    sigset_t none, deflt;
    sigemptyset(&none);
    sigemptyset(&deflt);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&deflt, s);
    posix_spawnattr_setsigmask(&at, &none);
    posix_spawnattr_setsigdefault(&at, &deflt);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A detached program lives in a session of its own: Ctrl+C in the service's console is not
    // meant for it.
    if (mode == Mode::detached) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&at, flags);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    if (rc != 0) return base::fail(spawnError(program, rc));
    return pid;
}

base::Result<int> waitFor(const std::string& program, pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return base::fail("wait " + program + ": " + std::strerror(errno));
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return base::fail(program + ": ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

base::Result<> startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto pid = spawn(program, args, Mode::detached);
    if (!pid) return std::unexpected(pid.error());
    // Nobody looks at the exit, but an ended child stays in the process table until it is
    // reaped; a launch every cycle would fill it over the months the service runs.
    base::task::startDetached("process reaper", [p = *pid] {
        int st;
        while (::waitpid(p, &st, 0) < 0 && errno == EINTR) {
        }
    });
    return {};
}

base::Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args) {
    auto pid = spawn(program, args, Mode::waited);
    if (!pid) return std::unexpected(pid.error());
    return waitFor(program, *pid);
}

base::Result<int> runScript(const std::string& path) { return runAndWait("/bin/sh", {path}); }

}  // namespace os
