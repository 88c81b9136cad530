// The root is held from start without delete sharing, so it cannot be renamed or removed, and is
// reached by its final path in the "\\?\" form, where names are taken as they stand. Every folder
// on the way below it is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT), checked to be no
// reparse point and to be the entry its name says (the final path of what was opened is the
// folder's and the name asked for, so a short 8.3 alias or a path that went elsewhere is
// refused), and held open without delete sharing until the operation is done, so it cannot be
// renamed away and replaced by a junction in between. The last name is opened and checked the
// same way, and removal goes through the handle that was checked.
#include <windows.h>

#include <io.h>

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "os/beneath.h"
#include "os/beneath_win.h"
#include "os/entryName.h"
#include "os/winText.h"

namespace os {

namespace {

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
    Handle& operator=(Handle&&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    HANDLE release() {
        HANDLE v = h;
        h = INVALID_HANDLE_VALUE;
        return v;
    }
};

std::string failText(const std::string& op, const std::string& what, DWORD err) {
    return op + " " + what + ": " + win::errorText(err);
}

bool isLink(DWORD attributes) { return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT); }

base::Result<std::wstring> finalPath(HANDLE h, const std::string& shown) {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return base::fail(failText("final path of", shown, GetLastError()));
        if (n < buf.size()) {
            buf.resize(n);
            // Long paths and names with trailing dots or blanks are taken as they stand only in
            // this form.
            if (!buf.starts_with(L"\\\\?\\")) buf = L"\\\\?\\" + buf;
            return buf;
        }
        buf.resize(n + 1);
    }
}

bool sameText(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// Whether the final path of what was opened is folder\name itself, letter case aside: not
// another entry reached through an alias, not a place reached through a link.
bool isEntry(const std::wstring& opened, const std::wstring& folder, const std::wstring& name) {
    return sameText(opened, folder + L"\\" + name);
}

}  // namespace

struct BeneathRoot::Impl {
    Handle dir;
    std::wstring final;  // "\\?\" form
    std::string path;
};

const std::string& BeneathRoot::path() const { return impl_->path; }

// Held without delete sharing, the folder cannot be removed.
bool BeneathRoot::gone() const { return false; }

namespace {

// The folder path itself, held without delete sharing: while it is held it cannot be renamed,
// removed or replaced. A reparse point of that name is refused, never followed. nullptr when
// missing says nothing is there.
base::Result<std::shared_ptr<BeneathRoot::Impl>> holdRoot(const std::string& path, DWORD access, bool* missing) {
    auto impl = std::make_shared<BeneathRoot::Impl>();
    impl->path = path;
    impl->dir.h = CreateFileW(win::widen(path).c_str(), access | FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (impl->dir.h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (missing && (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)) {
            *missing = true;
            return nullptr;
        }
        return base::fail(failText("open", path, e));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(impl->dir.h, &info)) return base::fail(failText("stat", path, GetLastError()));
    if (isLink(info.dwFileAttributes)) return base::fail("open " + path + ": a link, not followed");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::fail("open " + path + ": not a folder");
    auto fin = finalPath(impl->dir.h, path);
    if (!fin) return std::unexpected(fin.error());
    impl->final = std::move(*fin);
    return impl;
}

}  // namespace

base::Result<std::optional<BeneathRoot>> BeneathRoot::Hold(const std::string& path) {
    bool missing = false;
    auto impl = holdRoot(path, 0, &missing);
    if (!impl) return std::unexpected(impl.error());
    if (missing) return std::nullopt;
    return std::optional(BeneathRoot(std::move(*impl)));
}

base::Result<BeneathRoot> BeneathRoot::Open(const std::string& path) {
    if (!CreateDirectoryW(win::widen(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return base::fail(failText("create folder", path, GetLastError()));
    auto impl = holdRoot(path, READ_CONTROL | WRITE_DAC, nullptr);
    if (!impl) return std::unexpected(impl.error());
    if (auto r = win::protectRoot((*impl)->dir.h, path, &SetKernelObjectSecurity); !r) return std::unexpected(r.error());
    return BeneathRoot(std::move(*impl));
}

namespace {

base::Result<std::vector<std::wstring>> namesOf(const std::string& rel) {
    std::vector<std::wstring> out;
    if (rel.empty()) return out;
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!isPlainName(name)) return base::fail("not a plain relative path: " + rel);
        out.push_back(win::widen(name));
        if (slash == std::string::npos) return out;
        at = slash + 1;
    }
}

// The folder that holds the last name of rel, with every folder below the root held open.
struct Walk {
    std::vector<Handle> held;
    std::wstring folder;  // final path of the folder that holds the last name
    std::wstring name;    // empty for the root itself
    std::wstring path() const { return name.empty() ? folder : folder + L"\\" + name; }
};

// Opens folder\name as itself and checks it is that entry; the caller owns the handle.
base::Result<Handle> openEntry(const std::wstring& folder, const std::wstring& name, DWORD access, DWORD share,
                               DWORD disposition, DWORD flags, const std::string& shown, BY_HANDLE_FILE_INFORMATION& info,
                               DWORD* openError = nullptr) {
    Handle h(CreateFileW((folder + L"\\" + name).c_str(), access, share, nullptr, disposition,
                         flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        if (openError) *openError = e;
        return base::fail(failText("open", shown, e));
    }
    if (!GetFileInformationByHandle(h.h, &info)) return base::fail(failText("stat", shown, GetLastError()));
    auto fin = finalPath(h.h, shown);
    if (!fin) return std::unexpected(fin.error());
    if (!isEntry(*fin, folder, name)) return base::fail("open " + shown + ": another entry answers to this name");
    return h;
}

// A folder opened as itself, held against renaming and removal while the handle is open.
base::Result<Handle> holdFolder(const std::wstring& folder, const std::wstring& name, DWORD access, const std::string& shown) {
    BY_HANDLE_FILE_INFORMATION info{};
    auto h = openEntry(folder, name, access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, shown, info);
    if (!h) return h;
    if (isLink(info.dwFileAttributes)) return base::fail("open " + shown + ": a link, not followed");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::fail("open " + shown + ": not a folder");
    return h;
}

base::Result<Walk> walk(const BeneathRoot& root, const std::string& rel) {
    auto names = namesOf(rel);
    if (!names) return std::unexpected(names.error());
    Walk w;
    w.folder = root.impl().final;
    // The held root cannot go, but a folder above it could be renamed: then its old path leads
    // elsewhere.
    auto now = finalPath(root.impl().dir.h, root.path());
    if (!now) return std::unexpected(now.error());
    if (!sameText(*now, w.folder)) return base::fail("open " + root.path() + ": the folder was moved");
    if (names->empty()) return w;
    std::string shown = root.path();
    for (size_t i = 0; i + 1 < names->size(); ++i) {
        shown += "/" + win::narrow((*names)[i]);
        auto h = holdFolder(w.folder, (*names)[i], 0, shown);
        if (!h) return std::unexpected(h.error());
        w.folder += L"\\" + (*names)[i];
        w.held.push_back(std::move(*h));
    }
    w.name = names->back();
    return w;
}

base::Result<Walk> entryOf(const BeneathRoot& root, const std::string& rel) {
    auto w = walk(root, rel);
    if (w && w->name.empty()) return base::fail("not a name below " + root.path() + ": " + rel);
    return w;
}

EntryKind kindOf(DWORD attributes) {
    if (isLink(attributes)) return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::FolderLink : EntryKind::OtherLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::File;
}

// The entries of the folder open at dir, read through the handle: what a folder turned into a
// mount point after it was opened leads to is never listed.
base::Result<std::vector<Listed>> entriesOf(HANDLE dir, const std::string& shown, std::vector<std::string>& refused) {
    std::vector<Listed> out;
    alignas(8) static thread_local BYTE buf[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
            DWORD e = GetLastError();
            if (e == ERROR_NO_MORE_FILES) break;
            return base::fail(failText("list", shown, e));
        }
        cls = FileIdBothDirectoryInfo;
        for (BYTE* p = buf;;) {
            auto* d = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(p);
            std::wstring wname(d->FileName, d->FileNameLength / sizeof(WCHAR));
            if (wname != L"." && wname != L"..") {
                std::string name = win::narrow(wname);
                // 100-nanosecond units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
                int64_t modified = (d->LastWriteTime.QuadPart - 116444736000000000LL) * 100;
                if (isPlainName(name)) out.push_back(Listed{std::move(name), kindOf(d->FileAttributes), modified});
                else refused.push_back(std::move(name));
            }
            if (d->NextEntryOffset == 0) break;
            p += d->NextEntryOffset;
        }
    }
    std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return out;
}

// Removes folder\name, which a listing saw as listed (nothing when not listed), through the handle
// that was checked: a folder is emptied through its own handle first, a link goes itself.
base::Result<> removeEntry(const std::wstring& folder, const std::wstring& name, const Listed* listed, bool folders,
                           const std::string& shown) {
    BY_HANDLE_FILE_INFORMATION info{};
    auto h = openEntry(folder, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, shown, info);
    if (!h) return std::unexpected(h.error());
    EntryKind kind = kindOf(info.dwFileAttributes);
    if (listed && kind != listed->kind) return base::fail("remove " + shown + ": changed since it was listed, left alone");
    base::Result<> first;
    if (kind == EntryKind::Folder) {
        if (!folders) return base::fail("remove " + shown + ": a folder");
        std::vector<std::string> refused;
        auto children = entriesOf(h->h, shown, refused);
        if (!children) return std::unexpected(children.error());
        for (const auto& r : refused)
            if (first) first = base::fail("remove " + shown + "/" + r + ": not a plain name, left alone");
        std::wstring self = folder + L"\\" + name;
        for (const auto& c : *children) {
            auto r = removeEntry(self, win::widen(c.name), &c, true, shown + "/" + c.name);
            if (!r && first) first = r;
        }
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = (info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_READONLY)) | FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(h->h, FileBasicInfo, &basic, sizeof basic);
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(h->h, FileDispositionInfo, &gone, sizeof gone) && first)
        first = base::fail(failText("remove", shown, GetLastError()));
    return first;
}

}  // namespace

namespace win {
base::Result<HANDLE> openBeneath(const BeneathRoot& root, const std::string& rel, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    std::string shown = root.path() + "/" + rel;
    BY_HANDLE_FILE_INFORMATION info{};
    auto h = openEntry(w->folder, w->name, access, share, disposition, flags, shown, info);
    if (!h) return std::unexpected(h.error());
    if (isLink(info.dwFileAttributes)) return base::fail("open " + shown + ": a link, not followed");
    // Another name of the same file may lie anywhere on the volume: the bytes are not the cache's.
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && info.nNumberOfLinks != 1)
        return base::fail("open " + shown + ": the file has other names (hard links)");
    return h->release();
}
}  // namespace win

EntryKind kindBeneath(const BeneathRoot& root, const std::string& rel) {
    auto w = walk(root, rel);
    if (!w) return EntryKind::Other;
    if (w->name.empty()) return EntryKind::Folder;
    if (GetFileAttributesW(w->path().c_str()) == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? EntryKind::Missing : EntryKind::Other;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    auto h = openEntry(w->folder, w->name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, root.path() + "/" + rel, info);
    return h ? kindOf(info.dwFileAttributes) : EntryKind::Other;
}

base::Result<Listing> listBeneath(const BeneathRoot& root, const std::string& rel) {
    auto w = walk(root, rel);
    if (!w) return std::unexpected(w.error());
    std::string shown = rel.empty() ? root.path() : root.path() + "/" + rel;
    Handle dir;
    if (!w->name.empty()) {
        auto h = holdFolder(w->folder, w->name, FILE_LIST_DIRECTORY | SYNCHRONIZE, shown);
        if (!h) return std::unexpected(h.error());
        dir.h = h->release();
    } else {
        // A listing of its own, not the held root's position in one.
        dir.h = ReOpenFile(root.impl().dir.h, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
        if (dir.h == INVALID_HANDLE_VALUE) return base::fail(failText("list", shown, GetLastError()));
    }
    Listing out;
    auto entries = entriesOf(dir.h, shown, out.refused);
    if (!entries) return std::unexpected(entries.error());
    out.entries = std::move(*entries);
    return out;
}

base::Result<int64_t> creationTimeBeneath(const BeneathRoot& root, const std::string& rel) {
    auto w = walk(root, rel);
    if (!w) return std::unexpected(w.error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (w->name.empty()) {
        if (!GetFileInformationByHandle(root.impl().dir.h, &info)) return base::fail(failText("stat", root.path(), GetLastError()));
    } else {
        auto h = openEntry(w->folder, w->name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, root.path() + "/" + rel, info);
        if (!h) return std::unexpected(h.error());
    }
    FILETIME t = info.ftCreationTime;
    if (t.dwHighDateTime == 0 && t.dwLowDateTime == 0) t = info.ftLastWriteTime;
    // 100-nanosecond units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    int64_t units = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    return (units - 116444736000000000LL) * 100 / 1000000000;
}

base::Result<> makeFolderBeneath(const BeneathRoot& root, const std::string& rel) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    std::string shown = root.path() + "/" + rel;
    if (CreateDirectoryW(w->path().c_str(), nullptr)) return {};
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return base::fail(failText("create folder", shown, err));
    auto h = holdFolder(w->folder, w->name, 0, shown);
    if (!h) return std::unexpected(h.error());
    return {};
}

base::Result<std::FILE*> createFileBeneath(const BeneathRoot& root, const std::string& rel) {
    std::string shown = root.path() + "/" + rel;
    // A file or a file link of that name goes (the link itself). What cannot go (a folder, a
    // junction, a file in use) stays and fails the creation below.
    (void)removeFileBeneath(root, rel);
    auto h = win::openBeneath(root, rel, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (!h) return std::unexpected(h.error());
    int fd = _open_osfhandle(intptr_t(*h), _O_BINARY | _O_WRONLY);
    if (fd < 0) {
        CloseHandle(*h);
        return base::fail("open " + shown + ": no descriptor");
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        _close(fd);
        return base::fail("open " + shown + ": no stream");
    }
    return f;
}

base::Result<AppendFile> appendFileBeneath(const BeneathRoot& root, const std::string& rel) {
    std::string shown = root.path() + "/" + rel;
    auto h = win::openBeneath(root, rel, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL);
    if (!h) return std::unexpected(h.error());
    Handle held(*h);
    LARGE_INTEGER size{};
    if (GetFileType(held.h) != FILE_TYPE_DISK) return base::fail("open " + shown + ": not a plain file");
    if (!GetFileSizeEx(held.h, &size)) return base::fail(failText("stat", shown, GetLastError()));
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(held.h, zero, nullptr, FILE_END)) return base::fail(failText("seek", shown, GetLastError()));
    int fd = _open_osfhandle(intptr_t(held.h), _O_BINARY | _O_WRONLY | _O_APPEND);
    if (fd < 0) return base::fail("open " + shown + ": no descriptor");
    held.release();
    std::FILE* f = _fdopen(fd, "ab");
    if (!f) {
        _close(fd);
        return base::fail("open " + shown + ": no stream");
    }
    return AppendFile{f, uint64_t(size.QuadPart)};
}

base::Result<> replaceBeneath(const BeneathRoot& root, const std::string& from, const std::string& to) {
    auto w = entryOf(root, from);
    if (!w) return std::unexpected(w.error());
    size_t cut = from.rfind('/'), toCut = to.rfind('/');
    std::string folder = cut == std::string::npos ? "" : from.substr(0, cut);
    std::string toFolder = toCut == std::string::npos ? "" : to.substr(0, toCut);
    auto toNames = namesOf(to);
    if (folder != toFolder || !toNames) return base::fail("rename " + from + " " + to + ": not in one folder");
    std::wstring target = w->folder + L"\\" + toNames->back();
    // The folder is held, so both names are where the walk found them.
    if (!MoveFileExW(w->path().c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
        return base::fail(failText("rename", root.path() + "/" + from + " " + root.path() + "/" + to, GetLastError()));
    return {};
}

base::Result<> removeFileBeneath(const BeneathRoot& root, const std::string& rel) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    return removeEntry(w->folder, w->name, nullptr, false, root.path() + "/" + rel);
}

base::Result<> removeTreeBeneath(const BeneathRoot& root, const std::string& rel) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    return removeEntry(w->folder, w->name, nullptr, true, root.path() + "/" + rel);
}

// ---- a file held for reading

struct HeldFile::Impl {
    BeneathRoot root;  // held while the file is
    Handle h;
    std::string path;
    uint64_t size = 0;
    LARGE_INTEGER written{}, changed{};
};

namespace {

struct Stamp {
    uint64_t size = 0;
    LARGE_INTEGER written{}, changed{};
};

base::Result<Stamp> stampOf(HANDLE h, const std::string& shown) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
        return base::fail(failText("stat", shown, GetLastError()));
    return Stamp{uint64_t(standard.EndOfFile.QuadPart), basic.LastWriteTime, basic.ChangeTime};
}

}  // namespace

base::Result<HeldFile> HeldFile::Open(const BeneathRoot& root, const std::string& rel, bool* busy) {
    if (busy) *busy = false;
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    std::string shown = root.path() + "/" + rel;
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD openError = 0;
    // Read sharing only: a program that has the file open for writing makes this open fail, and
    // while it is held nobody can write, rename or remove it.
    auto h = openEntry(w->folder, w->name, GENERIC_READ | DELETE | SYNCHRONIZE, FILE_SHARE_READ,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, shown, info, &openError);
    if (!h) {
        if (openError == ERROR_SHARING_VIOLATION) {
            if (busy) *busy = true;
            return base::fail("open " + shown + ": still open for writing");
        }
        return std::unexpected(h.error());
    }
    if (isLink(info.dwFileAttributes)) return base::fail("open " + shown + ": a link, not followed");
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || GetFileType(h->h) != FILE_TYPE_DISK)
        return base::fail("open " + shown + ": not a plain file");
    if (info.nNumberOfLinks != 1) return base::fail("open " + shown + ": the file has other names (hard links)");
    auto stamp = stampOf(h->h, shown);
    if (!stamp) return std::unexpected(stamp.error());
    auto impl = std::make_shared<Impl>(Impl{root, std::move(*h), shown, stamp->size, stamp->written, stamp->changed});
    return HeldFile(std::move(impl));
}

base::Result<HeldFile> HeldFile::OpenPath(const std::string& path, bool* busy) {
    if (busy) *busy = false;
    size_t cut = path.find_last_of("/\\");
    std::string folder = cut == std::string::npos ? "." : path.substr(0, cut);
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!folder.empty() && folder.back() == ':') folder += "\\";
    auto root = BeneathRoot::Hold(folder);
    if (!root) return std::unexpected(root.error());
    if (!*root) return base::fail(failText("open", path, ERROR_FILE_NOT_FOUND));
    return Open(**root, name, busy);
}

const std::string& HeldFile::path() const { return impl_->path; }

uint64_t HeldFile::size() const { return impl_->size; }

int64_t HeldFile::modifiedNs() const { return (impl_->written.QuadPart - 116444736000000000LL) * 100; }

base::Result<size_t> HeldFile::readAt(uint64_t offset, char* buf, size_t n) const {
    size_t got = 0;
    while (got < n) {
        OVERLAPPED at{};
        uint64_t pos = offset + got;
        at.Offset = DWORD(pos);
        at.OffsetHigh = DWORD(pos >> 32);
        DWORD want = DWORD(std::min<size_t>(n - got, 1u << 30)), read = 0;
        if (!ReadFile(impl_->h.h, buf + got, want, &read, &at)) {
            DWORD e = GetLastError();
            if (e == ERROR_HANDLE_EOF) break;
            return base::fail(failText("read", impl_->path, e));
        }
        if (read == 0) break;
        got += read;
    }
    return got;
}

base::Result<> HeldFile::remove(bool* changed) const {
    if (changed) *changed = false;
    // Held without write sharing, the file cannot change under the handle; a writer that mapped it
    // before it was opened still could.
    auto now = stampOf(impl_->h.h, impl_->path);
    if (!now) return std::unexpected(now.error());
    if (now->size != impl_->size || now->written.QuadPart != impl_->written.QuadPart ||
        now->changed.QuadPart != impl_->changed.QuadPart) {
        if (changed) *changed = true;
        return base::fail("remove " + impl_->path + ": written since it was read, kept");
    }
    FILE_DISPOSITION_INFO gone{TRUE};
    if (!SetFileInformationByHandle(impl_->h.h, FileDispositionInfo, &gone, sizeof gone))
        return base::fail(failText("remove", impl_->path, GetLastError()));
    return {};
}

}  // namespace os
