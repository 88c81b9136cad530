/*
 * Starts a program under another account, follows it to its end, and works out what an account may
 * reach on disk. startAsUser prepares arguments and environment, then forks; the child sheds
 * descriptors and rights before execve, and the returned process id serves waitEnd and askToEnd.
 * takeEnvironment is for the started program, which reads a variable and wipes it. reachableBy and
 * readableBy compute access from owner, group and mode bits, without acting as the account.
 */
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/strings.h"
#include "os/userProcess.h"

extern char** environ;

namespace os {

namespace {

struct Account {
    uid_t uid;
    gid_t gid;
};

// The strings in pw point into buf, so only the two numbers leave this function. A failed lookup
// and an unknown name give the same error.
base::Result<Account> account(const std::string& user) {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return base::fail(base::cat("no user ", base::quote(user), " on this system"));
    return Account{pw.pw_uid, pw.pw_gid};
}

// What the account may do with a file of this mode and owner: its bits of the mode.
mode_t bitsFor(const Account& a, const struct stat& st) {
    if (a.uid == 0) return S_IRWXO;  // the administrator passes everywhere
    // The first class that matches decides alone, as in the kernel: an owner without the read bit
    // is refused even if others may read. The shift moves the bits to the place of "others", so
    // mode 0640 with a matching group gives 4, which is S_IROTH. Supplementary groups do not
    // count, since startAsUser clears them.
    if (st.st_uid == a.uid) return (st.st_mode & S_IRWXU) >> 6;
    if (st.st_gid == a.gid) return (st.st_mode & S_IRWXG) >> 3;
    return st.st_mode & S_IRWXO;
}

}  // namespace

base::Result<int64_t> startAsUser(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<EnvVar>& env) {
    auto acc = account(user);
    if (!acc) return std::unexpected(acc.error());
    // Only root may change accounts. Otherwise the program runs under the caller's account, though
    // user must still exist.
    const bool switchUser = ::geteuid() == 0;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Made before the fork: the child of a threaded process may not allocate.
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        // Variables that env replaces are left out, so the program does not get two entries of one
        // name.
        if (std::none_of(env.begin(), env.end(), [&](const EnvVar& v) { return v.name == name; })) envText.emplace_back(entry);
    }
    for (const auto& v : env) envText.push_back(v.name + "=" + v.value);
    std::vector<char*> envp;
    // Pointers are taken only once envText is complete; a later push_back could move the strings.
    for (auto& t : envText) envp.push_back(t.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    // Between fork and exec only calls that are safe in a child of a threaded process.
    pid_t pid = ::fork();
    // Only a failed fork is reported here. Later failures happen in the child and show up in
    // waitEnd as exit code 125, 126 or 127, the last for a failed execve.
    if (pid < 0) return base::fail(base::cat("start ", program, ": ", std::strerror(errno)));
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, 0) < 0) ::_exit(125);
        ::syscall(SYS_close_range, 3u, UINT_MAX, 0u);
        // Groups go first and the user last: after setuid the process no longer has the right to
        // change its groups.
        if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(acc->gid) != 0 || ::setuid(acc->uid) != 0)) ::_exit(126);
        // Set after the change of account, which clears it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended before prctl took effect, its death signal would never come, so the
        // child checks that it still has the same parent.
        if (::getppid() != parent) ::_exit(125);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals and the signal mask survive execve, so both are reset; otherwise the
        // program could inherit a blocked or ignored SIGTERM and miss askToEnd.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) ::signal(s, SIG_DFL);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return int64_t(pid);
}

std::optional<std::string> takeEnvironment(const std::string& name) {
    std::optional<std::string> out;
    // getenv's text is the environment itself: for the variables a program started with, the
    // very memory that /proc/PID/environ shows. Every entry of the name is wiped there.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        // The '=' must follow directly, so that asking for KEY does not match KEY2=x.
        if (entry.size() <= name.size() || entry.compare(0, name.size(), name) != 0 || entry[name.size()] != '=') continue;
        char* value = *e + name.size() + 1;
        // Copied before the wipe. If the name occurs twice, the first value is returned and both
        // are erased.
        if (!out) out = std::string(value);
        ::explicit_bzero(value, std::strlen(value));
    }
    ::unsetenv(name.c_str());
    return out;
}

bool userExists(const std::string& name) { return account(name).has_value(); }

base::Result<int> waitEnd(int64_t pid) {
    int status = 0;
    // A signal handled by this process can interrupt the wait, which then resumes. Success also
    // reaps the child, so its id must not be used afterwards.
    while (::waitpid(pid_t(pid), &status, 0) < 0)
        if (errno != EINTR) return base::fail(base::cat("wait for process ", pid, ": ", std::strerror(errno)));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return base::fail(base::cat("ended by signal ", WTERMSIG(status)));
}

void askToEnd(int64_t pid) { ::kill(pid_t(pid), SIGTERM); }

base::Result<> reachableBy(const std::string& user, const std::string& path) {
    auto acc = account(user);
    if (!acc) return std::unexpected(acc.error());
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) return base::fail(base::cat(path, ": ", ec.message()));
    std::vector<std::filesystem::path> chain;
    // Climbs to the root, which is its own parent: /srv/a/b gives /srv/a/b, /srv/a, /srv and /.
    for (auto q = p; ; q = q.parent_path()) {
        chain.push_back(q);
        if (q == q.parent_path()) break;
    }
    for (const auto& q : chain) {
        struct stat st;
        if (::stat(q.c_str(), &st) != 0) return base::fail(base::cat(q.string(), ": ", std::strerror(errno)));
        // The folder itself needs read and pass (5), each folder above only pass (1).
        mode_t need = q == p ? (S_IXOTH | S_IROTH) : S_IXOTH;
        if ((bitsFor(*acc, st) & need) != need)
            return base::fail(base::cat("user ", user, " may not ", q == p ? "read " : "pass through ", q.string()));
    }
    return {};
}

bool readableBy(const std::string& user, const std::string& path) {
    auto acc = account(user);
    struct stat st;
    if (!acc || ::stat(path.c_str(), &st) != 0) return false;
    return (bitsFor(*acc, st) & S_IROTH) != 0 && reachableBy(user, std::filesystem::path(path).parent_path().string()).has_value();
}

}  // namespace os
