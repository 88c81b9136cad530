// Every step below the root is a call relative to the held root's descriptor with O_NOFOLLOW or
// AT_SYMLINK_NOFOLLOW, so a link swapped in between two calls is met as a link and never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "os/beneath.h"
#include "os/beneath_posix.h"
#include "os/entryName.h"

namespace os {

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

std::string sysError(const std::string& op, const std::string& what, int err) {
    return op + " " + what + ": " + (err == ELOOP ? "a link, not followed" : std::strerror(err));
}

}  // namespace

struct BeneathRoot::Impl {
    Fd dir;
    std::string path;
};

const std::string& BeneathRoot::path() const { return impl_->path; }

bool BeneathRoot::gone() const {
    struct stat st {};
    return ::fstat(impl_->dir.get(), &st) == 0 && st.st_nlink == 0;
}

namespace {

// The folder path itself, never a link of that name; the errno when it cannot be opened so.
int openFolder(const std::string& path, Fd& out) {
    out = Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() >= 0) return 0;
    int err = errno;
    // A link to something that is not a folder answers "not a folder"; it is a link all the same.
    struct stat st {};
    if (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    return err;
}

}  // namespace

base::Result<std::optional<BeneathRoot>> BeneathRoot::Hold(const std::string& path) {
    auto impl = std::make_shared<Impl>();
    impl->path = path;
    if (int err = openFolder(path, impl->dir); err == ENOENT) return std::nullopt;
    else if (err) return base::fail(sysError("open", path, err));
    return std::optional(BeneathRoot(std::move(impl)));
}

base::Result<BeneathRoot> BeneathRoot::Open(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(sysError("create folder", path, errno));
    auto impl = std::make_shared<Impl>();
    impl->path = path;
    if (int err = openFolder(path, impl->dir)) return base::fail(sysError("open", path, err));
    // Whoever made the folder before, from now on only the service writes into it.
    if (::fchown(impl->dir.get(), ::geteuid(), ::getegid()) != 0) return base::fail(sysError("take", path, errno));
    if (::fchmod(impl->dir.get(), 0755) != 0) return base::fail(sysError("set the mode of", path, errno));
    return BeneathRoot(std::move(impl));
}

namespace {

base::Result<std::vector<std::string>> namesOf(const std::string& rel) {
    std::vector<std::string> out;
    if (rel.empty()) return out;
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!isPlainName(name)) return base::fail("not a plain relative path: " + rel);
        out.push_back(std::move(name));
        if (slash == std::string::npos) return out;
        at = slash + 1;
    }
}

// The folder that holds the last name of rel, reached from the held root without following a link.
struct Parent {
    Fd below;       // a folder below the root; empty when the parent is the root itself
    int root = -1;  // the held root's descriptor, borrowed for the call
    std::string name;  // empty for the root itself

    int dir() const { return below.get() >= 0 ? below.get() : root; }
    // A descriptor of the folder that outlives the root's holder.
    Fd take() { return below.get() >= 0 ? std::move(below) : Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0)); }
};

base::Result<Parent> parentOf(const BeneathRoot& root, const std::string& rel) {
    auto names = namesOf(rel);
    if (!names) return std::unexpected(names.error());
    // The root's own descriptor serves as long as the caller holds the root: no copy of it.
    Parent p{Fd(), root.impl().dir.get(), ""};
    if (names->empty()) return p;
    std::string reached = root.path();
    for (size_t i = 0; i + 1 < names->size(); ++i) {
        reached += "/" + (*names)[i];
        Fd next(::openat(p.dir(), (*names)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return base::fail(sysError("open", reached, errno));
        p.below = std::move(next);
    }
    p.name = names->back();
    return p;
}

base::Result<Parent> entryOf(const BeneathRoot& root, const std::string& rel) {
    auto p = parentOf(root, rel);
    if (p && p->name.empty()) return base::fail("not a name below " + root.path() + ": " + rel);
    return p;
}

EntryKind kindOf(int dir, const char* name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        // Looking at the target decides only how the link is counted; nothing goes through it.
        struct stat target {};
        bool folder = ::fstatat(dir, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
        return folder ? EntryKind::FolderLink : EntryKind::OtherLink;
    }
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

// The names in the folder open at dir (the descriptor stays the caller's).
base::Result<std::vector<std::string>> namesIn(int dir, const std::string& shown) {
    struct stat st {};
    // A folder removed while held lists as empty; it is an error all the same.
    if (::fstat(dir, &st) != 0) return base::fail(sysError("list", shown, errno));
    if (st.st_nlink == 0) return base::fail(sysError("list", shown, ENOENT));
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(sysError("list", shown, errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return base::fail(sysError("list", shown, e));
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string child = e->d_name;
        if (child != "." && child != "..") names.push_back(std::move(child));
    }
    int err = errno;
    ::closedir(d);
    if (err != 0) return base::fail(sysError("list", shown, err));
    std::sort(names.begin(), names.end());
    return names;
}

base::Result<> removeAt(int dir, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(sysError("stat", shown, errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0) return base::fail(sysError("remove", shown, errno));
        return {};
    }
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return base::fail(sysError("open", shown, errno));
    auto children = namesIn(sub.get(), shown);
    if (!children) return std::unexpected(children.error());
    base::Result<> first;
    for (const auto& child : *children) {
        auto r = isPlainName(child) ? removeAt(sub.get(), child, shown + "/" + child)
                                    : base::fail("remove " + shown + "/" + child + ": not a plain name, left alone");
        if (!r && first) first = r;
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && first) first = base::fail(sysError("remove", shown, errno));
    return first;
}

}  // namespace

namespace posix {
base::Result<int> openBeneath(const BeneathRoot& root, const std::string& rel, int flags, unsigned mode,
                              struct stat* opened) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    std::string shown = root.path() + "/" + rel;
    Fd fd(::openat(p->dir(), p->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode_t(mode)));
    if (fd.get() < 0) return base::fail(sysError("open", shown, errno));
    struct stat own {};
    struct stat& st = opened ? *opened : own;
    if (::fstat(fd.get(), &st) != 0) return base::fail(sysError("stat", shown, errno));
    // Another name of the same file may lie anywhere on the volume: the bytes are not the cache's.
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) return base::fail("open " + shown + ": the file has other names (hard links)");
    return fd.release();
}
}  // namespace posix

EntryKind kindBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = parentOf(root, rel);
    if (!p) return EntryKind::Other;
    const char* name = p->name.empty() ? "." : p->name.c_str();
    struct stat st {};
    if (::fstatat(p->dir(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    return kindOf(p->dir(), name, st);
}

base::Result<Listing> listBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = parentOf(root, rel);
    if (!p) return std::unexpected(p.error());
    std::string shown = rel.empty() ? root.path() : root.path() + "/" + rel;
    Fd dir = p->name.empty() ? p->take() : Fd(::openat(p->dir(), p->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return base::fail(sysError("list", shown, errno));
    auto names = namesIn(dir.get(), shown);
    if (!names) return std::unexpected(names.error());
    Listing out;
    for (auto& n : *names) {
        if (!isPlainName(n)) {
            out.refused.push_back(std::move(n));
            continue;
        }
        struct stat st {};
        EntryKind kind = ::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? kindOf(dir.get(), n.c_str(), st)
                         : errno == ENOENT                                               ? EntryKind::Missing
                                                                                         : EntryKind::Other;
        int64_t modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        if (kind != EntryKind::Missing) out.entries.push_back(Listed{std::move(n), kind, modified});
    }
    return out;
}

base::Result<int64_t> creationTimeBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = parentOf(root, rel);
    if (!p) return std::unexpected(p.error());
    const char* name = p->name.empty() ? "." : p->name.c_str();
    struct statx st {};
    if (::statx(p->dir(), name, AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0)
        return base::fail(sysError("statx", root.path() + "/" + rel, errno));
    if (st.stx_mask & STATX_BTIME) return int64_t(st.stx_btime.tv_sec);
    return int64_t(st.stx_mtime.tv_sec);
}

base::Result<> makeFolderBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    if (::mkdirat(p->dir(), p->name.c_str(), 0755) == 0) return {};
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(p->dir(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return {};
    if (err == EEXIST && S_ISLNK(st.st_mode)) err = ELOOP;
    return base::fail(sysError("create folder", root.path() + "/" + rel, err));
}

base::Result<std::FILE*> createFileBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    std::string shown = root.path() + "/" + rel;
    if (::unlinkat(p->dir(), p->name.c_str(), 0) != 0 && errno != ENOENT)
        return base::fail(sysError("remove", shown, errno));
    Fd fd(::openat(p->dir(), p->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return base::fail(sysError("open", shown, errno));
    std::FILE* f = ::fdopen(fd.get(), "w");
    if (!f) return base::fail(sysError("open", shown, errno));
    fd.release();
    return f;
}

base::Result<AppendFile> appendFileBeneath(const BeneathRoot& root, const std::string& rel) {
    std::string shown = root.path() + "/" + rel;
    // Without waiting: a pipe planted under this name would block the open for good.
    auto opened = posix::openBeneath(root, rel, O_WRONLY | O_APPEND | O_NONBLOCK);
    if (!opened) return std::unexpected(opened.error());
    Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::fail(sysError("stat", shown, errno));
    if (!S_ISREG(st.st_mode)) return base::fail("open " + shown + ": not a plain file");
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = ::fdopen(fd.get(), "a");
    if (!f) return base::fail(sysError("open", shown, errno));
    fd.release();
    return AppendFile{f, uint64_t(st.st_size)};
}

base::Result<> replaceBeneath(const BeneathRoot& root, const std::string& from, const std::string& to) {
    auto p = entryOf(root, from);
    if (!p) return std::unexpected(p.error());
    size_t cut = from.rfind('/'), toCut = to.rfind('/');
    std::string folder = cut == std::string::npos ? "" : from.substr(0, cut);
    std::string toFolder = toCut == std::string::npos ? "" : to.substr(0, toCut);
    std::string toName = toCut == std::string::npos ? to : to.substr(toCut + 1);
    if (folder != toFolder || !namesOf(to)) return base::fail("rename " + from + " " + to + ": not in one folder");
    if (::renameat(p->dir(), p->name.c_str(), p->dir(), toName.c_str()) != 0)
        return base::fail(sysError("rename", root.path() + "/" + from + " " + root.path() + "/" + to, errno));
    return {};
}

base::Result<> removeFileBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    if (::unlinkat(p->dir(), p->name.c_str(), 0) != 0) return base::fail(sysError("remove", root.path() + "/" + rel, errno));
    return {};
}

base::Result<> removeTreeBeneath(const BeneathRoot& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    return removeAt(p->dir(), p->name, root.path() + "/" + rel);
}

// ---- a file held for reading

struct HeldFile::Impl {
    BeneathRoot root;  // held while the file is
    Fd dir;            // the folder that holds the file
    std::string name, path;
    Fd fd;
    struct stat opened {};
};

base::Result<HeldFile> HeldFile::Open(const BeneathRoot& root, const std::string& rel, bool* busy) {
    if (busy) *busy = false;
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    auto impl = std::make_shared<Impl>(Impl{root, p->take(), p->name, root.path() + "/" + rel, Fd(), {}});
    // Without waiting: a pipe planted under this name would block the open for good.
    impl->fd = Fd(::openat(impl->dir.get(), impl->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (impl->fd.get() < 0) return base::fail(sysError("open", impl->path, errno));
    if (::fstat(impl->fd.get(), &impl->opened) != 0) return base::fail(sysError("stat", impl->path, errno));
    if (!S_ISREG(impl->opened.st_mode)) return base::fail("open " + impl->path + ": not a plain file");
    // Another name of the same file may lie anywhere on the volume, where removing this one would
    // not remove the file, and what it holds may not be the folder's.
    if (impl->opened.st_nlink != 1) return base::fail("open " + impl->path + ": the file has other names (hard links)");
    // A read lease is refused while any program has the file open for writing: the recorder is
    // still at it. Taken only to ask, and given back at once, so no writer is ever held up. Where
    // leases are not kept (some file systems) the answer is unknown and the change check at the
    // removal stands alone.
    if (::fcntl(impl->fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(impl->fd.get(), F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN) {
        if (busy) *busy = true;
        return base::fail("open " + impl->path + ": still open for writing");
    }
    ::fcntl(impl->fd.get(), F_SETFL, ::fcntl(impl->fd.get(), F_GETFL) & ~O_NONBLOCK);
    return HeldFile(std::move(impl));
}

const std::string& HeldFile::path() const { return impl_->path; }

uint64_t HeldFile::size() const { return uint64_t(impl_->opened.st_size); }

int64_t HeldFile::modifiedNs() const {
    return int64_t(impl_->opened.st_mtim.tv_sec) * 1000000000 + impl_->opened.st_mtim.tv_nsec;
}

base::Result<size_t> HeldFile::readAt(uint64_t offset, char* buf, size_t n) const {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(impl_->fd.get(), buf + got, n - got, off_t(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return base::fail(sysError("read", impl_->path, errno));
        if (r == 0) break;
        got += size_t(r);
    }
    return got;
}

namespace {
bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
}  // namespace

base::Result<> HeldFile::remove(bool* changed) const {
    if (changed) *changed = false;
    const auto& was = impl_->opened;
    auto kept = [&](const std::string& why) {
        if (changed) *changed = true;
        return base::fail("remove " + impl_->path + ": " + why + " since it was read, kept");
    };
    struct stat now {};
    if (::fstat(impl_->fd.get(), &now) != 0) return base::fail(sysError("stat", impl_->path, errno));
    if (now.st_size != was.st_size || !sameTime(now.st_ctim, was.st_ctim)) return kept("written");
    // The name must still name this file: one written anew and renamed over it is another file.
    struct stat named {};
    if (::fstatat(impl_->dir.get(), impl_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return kept("gone");
        return base::fail(sysError("stat", impl_->path, errno));
    }
    if (named.st_dev != was.st_dev || named.st_ino != was.st_ino || named.st_size != was.st_size ||
        !sameTime(named.st_ctim, was.st_ctim))
        return kept("replaced");
    if (::unlinkat(impl_->dir.get(), impl_->name.c_str(), 0) != 0) return base::fail(sysError("remove", impl_->path, errno));
    return {};
}

base::Result<HeldFile> HeldFile::OpenPath(const std::string& path, bool* busy) {
    if (busy) *busy = false;
    size_t cut = path.rfind('/');
    std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    auto root = BeneathRoot::Hold(folder);
    if (!root) return std::unexpected(root.error());
    if (!*root) return base::fail(sysError("open", path, ENOENT));
    return Open(**root, name, busy);
}

}  // namespace os
