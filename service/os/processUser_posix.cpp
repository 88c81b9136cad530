/*
 * Looks up an account and gives the process its ids for good, in an order that keeps the needed
 * rights until the last step.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "os/processUser.h"

namespace os {

bool runsAsSuperuser() { return ::geteuid() == 0; }

base::Result<> becomeUser(const std::string& name) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0 || !found) return base::fail(base::cat("user ", base::quote(name), ": no such user"));
    const uid_t uid = pw.pw_uid;
    const gid_t gid = pw.pw_gid;
    // Already that user: an unprivileged process could not make the calls below, so it succeeds
    // here.
    if (::getuid() == uid && ::geteuid() == uid) return {};
    auto err = [&](const char* op) { return base::fail(base::cat("become ", base::quote(name), ": ", op, ": ", std::strerror(errno))); };
    // Groups go first, since setting them needs the rights that setresuid gives up. Real,
    // effective and saved ids are all set, so none remains to return to.
    if (::initgroups(pw.pw_name, gid) != 0) return err("initgroups");
    if (::setresgid(gid, gid, gid) != 0) return err("setresgid");
    if (::setresuid(uid, uid, uid) != 0) return err("setresuid");
    // Nothing of the superuser may be left to take back.
    if (uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0)) return base::fail("become " + name + ": the superuser's rights stayed");
    return {};
}

}  // namespace os
