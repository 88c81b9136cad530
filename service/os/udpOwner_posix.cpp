// The owner of a local UDP port on Linux: the socket's inode from the kernel's socket table
// (sock_diag), then the process that holds a descriptor of that inode (/proc/<pid>/fd).
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "os/udpOwner.h"

namespace os {

namespace {

std::string sysErr(const std::string& op, int e) { return op + ": " + std::strerror(e); }

struct Address {
    int family = 0;
    uint32_t words[4] = {};  // network order, as the socket table gives it
};

std::optional<Address> parseAddress(std::string text) {
    Address a;
    // A v4 sender seen by a v6 socket: its own socket is a v4 one.
    if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) text = text.substr(7);
    if (::inet_pton(AF_INET, text.c_str(), a.words) == 1) a.family = AF_INET;
    else if (::inet_pton(AF_INET6, text.c_str(), a.words) == 1) a.family = AF_INET6;
    else return std::nullopt;
    return a;
}

bool sameOrAny(const Address& want, const __be32* have) {
    const int n = want.family == AF_INET ? 1 : 4;
    bool any = true, same = true;
    for (int i = 0; i < n; ++i) {
        any = any && have[i] == 0;
        same = same && have[i] == want.words[i];
    }
    return same || any;
}

// The inodes of the UDP sockets bound to the sender's address (or to every address) and port.
base::Result<std::vector<uint64_t>> socketInodes(const Address& addr, int port) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return base::fail(sysErr("socket table", errno));
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.head.nlmsg_seq = 1;
    msg.req.sdiag_family = uint8_t(addr.family);
    msg.req.sdiag_protocol = IPPROTO_UDP;
    msg.req.idiag_states = ~0u;
    // The kernel leaves out the sockets of other local ports.
    msg.req.id.idiag_sport = htons(uint16_t(port));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        int e = errno;
        ::close(nl);
        return base::fail(sysErr("socket table", e));
    }
    std::vector<uint64_t> inodes;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        ssize_t n = ::recv(nl, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EPROTO;
            ::close(nl);
            return base::fail(sysErr("socket table", e));
        }
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                ::close(nl);
                return inodes;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                int e = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
                ::close(nl);
                return base::fail(sysErr("socket table", e));
            }
            auto* m = reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(m->id.idiag_sport) == port && sameOrAny(addr, m->id.idiag_src) && m->idiag_inode != 0)
                inodes.push_back(m->idiag_inode);
        }
    }
}

bool isNumber(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// True when the process holds a descriptor of the socket.
bool holds(int64_t pid, const std::string& link) {
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    char target[64];
    while (auto* e = ::readdir(d)) {
        ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
        if (n == ssize_t(link.size()) && std::memcmp(target, link.data(), link.size()) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Every process that holds a descriptor of the socket.
std::vector<int64_t> holders(const std::string& link) {
    std::vector<int64_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (auto* e = ::readdir(proc)) {
        if (!isNumber(e->d_name)) continue;
        int64_t pid = std::strtoll(e->d_name, nullptr, 10);
        if (holds(pid, link)) pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

// The process's program file, by the path the kernel keeps for it, when that path still names
// the very file the process runs (a program replaced or removed since has no path).
base::Result<std::string> programOf(int64_t pid) {
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    char path[4096];
    ssize_t n = ::readlink(exe.c_str(), path, sizeof path);
    if (n <= 0 || size_t(n) >= sizeof path) return base::fail(sysErr("program of process " + std::to_string(pid), errno));
    std::string p(path, size_t(n));
    struct stat running {}, named {};
    if (::stat(exe.c_str(), &running) != 0 || ::stat(p.c_str(), &named) != 0 || running.st_dev != named.st_dev ||
        running.st_ino != named.st_ino)
        return base::fail("the program of process " + std::to_string(pid) + " is no longer at " + p);
    return p;
}

bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

}  // namespace

int64_t ownerClock() { return 0; }

struct UdpOwners::Cache {
    struct Entry {
        int port;
        uint64_t inode;
        int pidfd;
        UdpOwner owner;
    };
    std::vector<Entry> entries;

    ~Cache() {
        for (auto& e : entries) ::close(e.pidfd);
    }
    // Answers whose process has ended leave.
    void sweep() {
        if (entries.empty()) return;
        std::vector<pollfd> fds;
        for (auto& e : entries) fds.push_back({e.pidfd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 0) <= 0) return;
        std::vector<Entry> alive;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (fds[i].revents) ::close(entries[i].pidfd);
            else alive.push_back(std::move(entries[i]));
        }
        entries = std::move(alive);
    }
    void add(Entry e) {
        if (entries.size() >= kCacheMax) {
            ::close(entries.front().pidfd);
            entries.erase(entries.begin());
        }
        entries.push_back(std::move(e));
    }
};

UdpOwners::UdpOwners() : c_(std::make_unique<Cache>()) {}
UdpOwners::~UdpOwners() = default;

size_t UdpOwners::cached() const { return c_->entries.size(); }

base::Result<UdpOwner> UdpOwners::Find(const UdpSource& from) {
    c_->sweep();
    auto addr = parseAddress(from.addr);
    if (!addr) return base::fail("sender address " + from.addr + " is not an IP address");
    auto inodes = socketInodes(*addr, from.port);
    if (!inodes) return std::unexpected(inodes.error());
    if (inodes->empty()) return base::fail("no socket is bound to port " + std::to_string(from.port));
    if (inodes->size() > 1) return base::fail("several sockets share port " + std::to_string(from.port));
    const uint64_t inode = inodes->front();
    for (auto& e : c_->entries)
        if (e.port == from.port && e.inode == inode) return e.owner;

    const std::string link = "socket:[" + std::to_string(inode) + "]";
    auto pids = holders(link);
    if (pids.empty()) return base::fail("no process holds the socket of port " + std::to_string(from.port));
    UdpOwner owner;
    owner.pid = pids.front();
    int pidfd = int(::syscall(SYS_pidfd_open, pid_t(owner.pid), 0));
    if (pidfd < 0) return base::fail(sysErr("hold process " + std::to_string(owner.pid), errno));
    // The number may have gone to another process between the scan and the hold: the held one
    // must still have the socket.
    base::Result<std::string> program =
        holds(owner.pid, link) ? programOf(owner.pid)
                               : base::fail("process " + std::to_string(owner.pid) + " let the socket go");
    if (program) {
        owner.program = *program;
        // A socket shared by processes (a fork) is theirs only when they all run one program.
        for (size_t i = 1; i < pids.size() && program; ++i) {
            auto other = programOf(pids[i]);
            if (other && *other != owner.program)
                program = base::fail("programs " + owner.program + " and " + *other + " share the socket");
        }
    }
    if (program && ended(pidfd)) program = base::fail("process " + std::to_string(owner.pid) + " ended");
    if (!program) {
        ::close(pidfd);
        return std::unexpected(program.error());
    }
    c_->add({from.port, inode, pidfd, owner});
    return owner;
}

}  // namespace os
