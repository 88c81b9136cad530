#pragma once
// Files and folders below a folder that other users of the PC may reach (the material cache). The
// root is opened once and held: every later operation goes from the held folder and never looks
// its name up again, so a root renamed and replaced after start, by a link or by another folder,
// is not followed. A name below the root is never followed through a symbolic link, a junction or
// any other reparse point, and only plain names (entryName.h) are used, so a link or an alias
// planted there cannot make the service read, write or remove anything elsewhere. A relative path
// is a list of plain names joined by "/"; the empty text is the root.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

class BeneathRoot {
public:
    // Creates the folder path (one level) when it is missing, or opens the one that is there, and
    // holds it while this object or a copy lives. A link or reparse point of that name, or
    // anything but a folder, is refused. The folder becomes the service's own: on Linux owned by
    // the service's user with mode 0755; on Windows a protected access list (nothing inherited)
    // that gives SYSTEM and Administrators full control and Users read and execute, passed on to
    // everything inside, and the folder cannot be renamed or removed while it is held.
    static base::Result<BeneathRoot> Open(const std::string& path);

    // Holds a folder that others write into as it is (an upload folder the pupil's session fills):
    // nothing is created, and its owner, mode and access list stay as they are. A link or reparse
    // point of that name, or anything but a folder, is refused. nullopt when there is no such
    // folder. On Windows the folder cannot be renamed or removed while it is held.
    static base::Result<std::optional<BeneathRoot>> Hold(const std::string& path);

    // The path as given, for messages.
    const std::string& path() const;

    // Whether the held folder has been removed (Linux lets a held folder go; Windows does not):
    // nothing can be made in it any more, and the path must be opened again.
    bool gone() const;

    struct Impl;
    const Impl& impl() const { return *impl_; }

private:
    explicit BeneathRoot(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

enum class EntryKind {
    Missing,
    File,
    Folder,
    FolderLink,  // a link or reparse point that leads to a folder (a junction, a folder symlink)
    OtherLink,   // any other link or reparse point
    Other,       // a device, a pipe, or a place that cannot be reached without following a link
};

// What lies at root/rel, the last name itself not followed.
EntryKind kindBeneath(const BeneathRoot& root, const std::string& rel);

// The entries of the folder root/rel with what each is (the entry itself, not followed). Names
// that are not plain are listed apart, so that nothing is done through them.
struct Listed {
    std::string name;
    EntryKind kind = EntryKind::Other;
    int64_t modifiedNs = 0;  // last modification, nanoseconds since 1970-01-01 UTC
};
struct Listing {
    std::vector<Listed> entries;
    std::vector<std::string> refused;
};
base::Result<Listing> listBeneath(const BeneathRoot& root, const std::string& rel);

// When root/rel (the entry itself) came into being, in whole seconds since 1970-01-01 UTC, as
// os::creationTime counts it.
base::Result<int64_t> creationTimeBeneath(const BeneathRoot& root, const std::string& rel);

// Creates the folder root/rel (one level). A real folder that is already there is success; a
// link of that name is an error.
base::Result<> makeFolderBeneath(const BeneathRoot& root, const std::string& rel);

// Creates root/rel anew for writing. A file or link of that name goes first (the link itself),
// so the new file never writes through to what a link pointed at.
base::Result<std::FILE*> createFileBeneath(const BeneathRoot& root, const std::string& rel);

// The existing plain file root/rel opened for writing at its end, and its size then. A link, a
// folder, a device, or a file that has other names as well (hard links) is refused.
struct AppendFile {
    std::FILE* f = nullptr;
    uint64_t size = 0;
};
base::Result<AppendFile> appendFileBeneath(const BeneathRoot& root, const std::string& rel);

// Renames root/from to root/to within one folder, replacing a file or link of that name in one
// step, so a reader sees the old file or the new one and never a part.
base::Result<> replaceBeneath(const BeneathRoot& root, const std::string& from, const std::string& to);

// Removes the file or link root/rel; a folder is refused.
base::Result<> removeFileBeneath(const BeneathRoot& root, const std::string& rel);

// Removes root/rel with everything in it. A link, there or further down, is removed itself and
// never descended into. Goes on past what cannot be removed and reports the first failure.
base::Result<> removeTreeBeneath(const BeneathRoot& root, const std::string& rel);

// A file below a held folder opened once for reading, so that what is read, what is checked and
// what is removed are one file and never whatever a name leads to later (a recording on its way
// to the store). The handle keeps the folder held. Copies share the one handle.
class HeldFile {
public:
    // Opens the plain file root/rel. On Windows others may go on reading it, but nobody may write,
    // rename or remove it while it is held. A link, a folder, a device or a file with other names
    // (hard links) is refused; so is a file another program has open for writing, and then *busy
    // is set: it is still being written.
    static base::Result<HeldFile> Open(const BeneathRoot& root, const std::string& rel, bool* busy = nullptr);
    // The same for a path: its folder is held with BeneathRoot::Hold and the file opened in it.
    static base::Result<HeldFile> OpenPath(const std::string& path, bool* busy = nullptr);

    // The path, for messages.
    const std::string& path() const;
    // The size and the last modification (nanoseconds since 1970-01-01 UTC) when it was opened.
    uint64_t size() const;
    int64_t modifiedNs() const;
    // Up to n bytes from offset; fewer only at the end of the file.
    base::Result<size_t> readAt(uint64_t offset, char* buf, size_t n) const;
    // Removes the file through this handle, unless it changed since it was opened: written (its
    // size or change time moved), or on Linux its name now naming another file. Then it stays,
    // *changed is set and the error says what changed. On Windows the file goes when the last copy
    // of this handle is closed.
    base::Result<> remove(bool* changed = nullptr) const;

    struct Impl;

private:
    explicit HeldFile(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace os
