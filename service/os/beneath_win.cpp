// Every folder on the way below the root is opened as itself (FILE_FLAG_OPEN_REPARSE_POINT),
// checked to be no reparse point and to lie where its name says, and held open without delete
// sharing until the operation is done, so it cannot be renamed away and replaced by a junction in
// between. The last name is opened as itself too, and checked the same way.
#include <windows.h>

#include <io.h>

#include <fcntl.h>

#include <memory>
#include <vector>

#include "os/beneath.h"
#include "os/beneath_win.h"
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
            return buf;
        }
        buf.resize(n + 1);
    }
}

// Whether path is exactly one name below folder (both final paths), letter case aside.
bool oneBelow(const std::wstring& path, const std::wstring& folder) {
    if (path.size() <= folder.size() + 1 || path[folder.size()] != L'\\') return false;
    if (CompareStringOrdinal(path.data(), int(folder.size()), folder.data(), int(folder.size()), TRUE) != CSTR_EQUAL)
        return false;
    return path.find(L'\\', folder.size() + 1) == std::wstring::npos;
}

base::Result<std::vector<std::wstring>> namesOf(const std::string& rel) {
    std::vector<std::wstring> out;
    if (rel.empty()) return out;
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string name = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos)
            return base::fail("not a plain relative path: " + rel);
        out.push_back(win::widen(name));
        if (slash == std::string::npos) return out;
        at = slash + 1;
    }
}

// The folder that holds the last name of rel, with every folder from the root down held open.
struct Walk {
    std::vector<Handle> held;
    std::wstring folder;       // path of the folder that holds the last name, as given
    std::wstring folderFinal;  // the same folder's final path
    std::wstring name;         // empty for the root itself
    std::wstring path() const { return name.empty() ? folder : folder + L"\\" + name; }
};

// A folder opened as itself, held against renaming and removal while the handle is open.
base::Result<Handle> holdFolder(const std::wstring& path, DWORD flags, const std::string& shown) {
    Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return base::fail(failText("open", shown, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return base::fail(failText("stat", shown, GetLastError()));
    if (isLink(info.dwFileAttributes)) return base::fail("open " + shown + ": a link, not followed");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return base::fail("open " + shown + ": not a folder");
    return h;
}

base::Result<Walk> walk(const std::string& root, const std::string& rel) {
    auto names = namesOf(rel);
    if (!names) return std::unexpected(names.error());
    Walk w;
    w.folder = win::widen(root);
    // The root is reached as it stands, links and all.
    auto top = holdFolder(w.folder, 0, root);
    if (!top) return std::unexpected(top.error());
    auto topFinal = finalPath(top->h, root);
    if (!topFinal) return std::unexpected(topFinal.error());
    w.folderFinal = *topFinal;
    w.held.push_back(std::move(*top));
    if (names->empty()) return w;
    std::string shown = root;
    for (size_t i = 0; i + 1 < names->size(); ++i) {
        shown += "/" + win::narrow((*names)[i]);
        std::wstring next = w.folder + L"\\" + (*names)[i];
        auto h = holdFolder(next, FILE_FLAG_OPEN_REPARSE_POINT, shown);
        if (!h) return std::unexpected(h.error());
        auto fin = finalPath(h->h, shown);
        if (!fin) return std::unexpected(fin.error());
        if (!oneBelow(*fin, w.folderFinal)) return base::fail("open " + shown + ": lies elsewhere");
        w.folder = next;
        w.folderFinal = *fin;
        w.held.push_back(std::move(*h));
    }
    w.name = names->back();
    return w;
}

base::Result<Walk> entryOf(const std::string& root, const std::string& rel) {
    auto w = walk(root, rel);
    if (w && w->name.empty()) return base::fail("not a name below " + root + ": " + rel);
    return w;
}

base::Result<> removeAt(const std::wstring& path, const std::string& shown) {
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return base::fail(failText("stat", shown, GetLastError()));
    // A junction or folder symlink goes with RemoveDirectoryW, which takes the link and never
    // what it points at.
    if (!(a & FILE_ATTRIBUTE_DIRECTORY) || isLink(a)) {
        if (a & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), a & ~DWORD(FILE_ATTRIBUTE_READONLY));
        BOOL ok = (a & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
        if (!ok) return base::fail(failText("remove", shown, GetLastError()));
        return {};
    }
    base::Result<> first;
    {
        auto held = holdFolder(path, FILE_FLAG_OPEN_REPARSE_POINT, shown);
        if (!held) return std::unexpected(held.error());
        WIN32_FIND_DATAW d{};
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &d);
        if (find == INVALID_HANDLE_VALUE) return base::fail(failText("list", shown, GetLastError()));
        do {
            std::wstring child = d.cFileName;
            if (child == L"." || child == L"..") continue;
            auto r = removeAt(path + L"\\" + child, shown + "/" + win::narrow(child));
            if (!r && first) first = r;
        } while (FindNextFileW(find, &d));
        FindClose(find);
    }
    if (!RemoveDirectoryW(path.c_str()) && first) first = base::fail(failText("remove", shown, GetLastError()));
    return first;
}

}  // namespace

namespace win {
base::Result<HANDLE> openBeneath(const std::string& root, const std::string& rel, DWORD access, DWORD share,
                                 DWORD disposition, DWORD flags) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    std::string shown = root + "/" + rel;
    Handle h(CreateFileW(w->path().c_str(), access, share, nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return base::fail(failText("open", shown, GetLastError()));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return base::fail(failText("stat", shown, GetLastError()));
    if (isLink(info.dwFileAttributes)) return base::fail("open " + shown + ": a link, not followed");
    auto fin = finalPath(h.h, shown);
    if (!fin) return std::unexpected(fin.error());
    if (!oneBelow(*fin, w->folderFinal)) return base::fail("open " + shown + ": lies elsewhere");
    return h.release();
}
}  // namespace win

EntryKind kindBeneath(const std::string& root, const std::string& rel) {
    auto w = walk(root, rel);
    if (!w) return EntryKind::Other;
    DWORD a = GetFileAttributesW(w->path().c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? EntryKind::Missing : EntryKind::Other;
    }
    if (isLink(a)) return (a & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::FolderLink : EntryKind::OtherLink;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
    if (a & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
    return EntryKind::File;
}

base::Result<> makeFolderBeneath(const std::string& root, const std::string& rel) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    if (CreateDirectoryW(w->path().c_str(), nullptr)) return {};
    DWORD err = GetLastError();
    DWORD a = GetFileAttributesW(w->path().c_str());
    if (err == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !isLink(a)) return {};
    if (isLink(a)) return base::fail("create folder " + root + "/" + rel + ": a link, not followed");
    return base::fail(failText("create folder", root + "/" + rel, err));
}

base::Result<std::FILE*> createFileBeneath(const std::string& root, const std::string& rel) {
    std::string shown = root + "/" + rel;
    {
        auto w = entryOf(root, rel);
        if (!w) return std::unexpected(w.error());
        // DeleteFileW takes a file symlink itself. What it cannot take (a folder, a junction, a
        // file in use) stays and fails the creation below.
        DeleteFileW(w->path().c_str());
    }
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

base::Result<AppendFile> appendFileBeneath(const std::string& root, const std::string& rel) {
    std::string shown = root + "/" + rel;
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

base::Result<> replaceBeneath(const std::string& root, const std::string& from, const std::string& to) {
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
        return base::fail(failText("rename", root + "/" + from + " " + root + "/" + to, GetLastError()));
    return {};
}

base::Result<> removeFileBeneath(const std::string& root, const std::string& rel) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    if (!DeleteFileW(w->path().c_str())) return base::fail(failText("remove", root + "/" + rel, GetLastError()));
    return {};
}

base::Result<> removeTreeBeneath(const std::string& root, const std::string& rel) {
    auto w = entryOf(root, rel);
    if (!w) return std::unexpected(w.error());
    return removeAt(w->path(), root + "/" + rel);
}

}  // namespace os
