// Every step below the root is a descriptor-relative call with O_NOFOLLOW or AT_SYMLINK_NOFOLLOW,
// so a link swapped in between two calls is met as a link and never followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "os/beneath.h"
#include "os/beneath_posix.h"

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

base::Result<std::vector<std::string>> namesOf(const std::string& rel) {
    std::vector<std::string> out;
    if (rel.empty()) return out;
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (name.empty() || name == "." || name == "..") return base::fail("not a plain relative path: " + rel);
        out.push_back(std::move(name));
        if (slash == std::string::npos) return out;
        at = slash + 1;
    }
}

// The folder that holds the last name of rel, reached from the root without following a link.
struct Parent {
    Fd dir;
    std::string name;  // empty for the root itself
};

base::Result<Parent> parentOf(const std::string& root, const std::string& rel) {
    auto names = namesOf(rel);
    if (!names) return std::unexpected(names.error());
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return base::fail(sysError("open", root, errno));
    if (names->empty()) return Parent{std::move(dir), ""};
    std::string reached = root;
    for (size_t i = 0; i + 1 < names->size(); ++i) {
        reached += "/" + (*names)[i];
        Fd next(::openat(dir.get(), (*names)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return base::fail(sysError("open", reached, errno));
        dir = std::move(next);
    }
    return Parent{std::move(dir), names->back()};
}

base::Result<Parent> entryOf(const std::string& root, const std::string& rel) {
    auto p = parentOf(root, rel);
    if (p && p->name.empty()) return base::fail("not a name below " + root + ": " + rel);
    return p;
}

base::Result<> removeAt(int dir, const std::string& name, const std::string& shown) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(sysError("stat", shown, errno));
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0) return base::fail(sysError("remove", shown, errno));
        return {};
    }
    base::Result<> first;
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::fail(sysError("open", shown, errno));
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int e = errno;
        ::close(fd);
        return base::fail(sysError("list", shown, e));
    }
    std::vector<std::string> children;
    while (dirent* e = ::readdir(d)) {
        std::string child = e->d_name;
        if (child != "." && child != "..") children.push_back(std::move(child));
    }
    for (const auto& child : children) {
        auto r = removeAt(::dirfd(d), child, shown + "/" + child);
        if (!r && first) first = r;
    }
    ::closedir(d);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && first) first = base::fail(sysError("remove", shown, errno));
    return first;
}

}  // namespace

namespace posix {
base::Result<int> openBeneath(const std::string& root, const std::string& rel, int flags, unsigned mode) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    int fd = ::openat(p->dir.get(), p->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
    if (fd < 0) return base::fail(sysError("open", root + "/" + rel, errno));
    return fd;
}
}  // namespace posix

EntryKind kindBeneath(const std::string& root, const std::string& rel) {
    auto p = parentOf(root, rel);
    if (!p) return EntryKind::Other;
    const char* name = p->name.empty() ? "." : p->name.c_str();
    struct stat st {};
    if (::fstatat(p->dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::Missing : EntryKind::Other;
    if (S_ISLNK(st.st_mode)) {
        // Looking at the target decides only how the link is counted; nothing goes through it.
        bool folder = ::fstatat(p->dir.get(), name, &st, 0) == 0 && S_ISDIR(st.st_mode);
        return folder ? EntryKind::FolderLink : EntryKind::OtherLink;
    }
    if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
    if (S_ISREG(st.st_mode)) return EntryKind::File;
    return EntryKind::Other;
}

base::Result<> makeFolderBeneath(const std::string& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    if (::mkdirat(p->dir.get(), p->name.c_str(), 0755) == 0) return {};
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return {};
    if (err == EEXIST && S_ISLNK(st.st_mode)) err = ELOOP;
    return base::fail(sysError("create folder", root + "/" + rel, err));
}

base::Result<std::FILE*> createFileBeneath(const std::string& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    std::string shown = root + "/" + rel;
    if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0 && errno != ENOENT)
        return base::fail(sysError("remove", shown, errno));
    Fd fd(::openat(p->dir.get(), p->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return base::fail(sysError("open", shown, errno));
    std::FILE* f = ::fdopen(fd.get(), "w");
    if (!f) return base::fail(sysError("open", shown, errno));
    fd.release();
    return f;
}

base::Result<AppendFile> appendFileBeneath(const std::string& root, const std::string& rel) {
    std::string shown = root + "/" + rel;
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

base::Result<> replaceBeneath(const std::string& root, const std::string& from, const std::string& to) {
    auto p = entryOf(root, from);
    if (!p) return std::unexpected(p.error());
    size_t cut = from.rfind('/'), toCut = to.rfind('/');
    std::string folder = cut == std::string::npos ? "" : from.substr(0, cut);
    std::string toFolder = toCut == std::string::npos ? "" : to.substr(0, toCut);
    std::string toName = toCut == std::string::npos ? to : to.substr(toCut + 1);
    if (folder != toFolder || !namesOf(to)) return base::fail("rename " + from + " " + to + ": not in one folder");
    if (::renameat(p->dir.get(), p->name.c_str(), p->dir.get(), toName.c_str()) != 0)
        return base::fail(sysError("rename", root + "/" + from + " " + root + "/" + to, errno));
    return {};
}

base::Result<> removeFileBeneath(const std::string& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    if (::unlinkat(p->dir.get(), p->name.c_str(), 0) != 0) return base::fail(sysError("remove", root + "/" + rel, errno));
    return {};
}

base::Result<> removeTreeBeneath(const std::string& root, const std::string& rel) {
    auto p = entryOf(root, rel);
    if (!p) return std::unexpected(p.error());
    return removeAt(p->dir.get(), p->name, root + "/" + rel);
}

}  // namespace os
