#pragma once
// Files and folders below a folder that other users of the PC can write into (the material
// cache). A name below the root is never followed through a symbolic link, a junction or any other
// reparse point, so a link planted there cannot make the service read, write or remove anything
// elsewhere. The root itself is the service's own choice and is reached as it stands, links and
// all. A relative path is a list of plain names joined by "/"; the empty text is the root.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"

namespace os {

enum class EntryKind {
    Missing,
    File,
    Folder,
    FolderLink,  // a link or reparse point that leads to a folder (a junction, a folder symlink)
    OtherLink,   // any other link or reparse point
    Other,       // a device, a pipe, or a place that cannot be reached without following a link
};

// What lies at root/rel, the last name itself not followed.
EntryKind kindBeneath(const std::string& root, const std::string& rel);

// Creates the folder root/rel (one level). A real folder that is already there is success; a
// link of that name is an error.
base::Result<> makeFolderBeneath(const std::string& root, const std::string& rel);

// Creates root/rel anew for writing. A file or link of that name goes first (the link itself),
// so the new file never writes through to what a link pointed at.
base::Result<std::FILE*> createFileBeneath(const std::string& root, const std::string& rel);

// The existing plain file root/rel opened for writing at its end, and its size then. A link, a
// folder or a device of that name is refused.
struct AppendFile {
    std::FILE* f = nullptr;
    uint64_t size = 0;
};
base::Result<AppendFile> appendFileBeneath(const std::string& root, const std::string& rel);

// Renames root/from to root/to within one folder, replacing a file or link of that name in one
// step, so a reader sees the old file or the new one and never a part.
base::Result<> replaceBeneath(const std::string& root, const std::string& from, const std::string& to);

// Removes the file or link root/rel; a folder is refused.
base::Result<> removeFileBeneath(const std::string& root, const std::string& rel);

// Removes root/rel with everything in it. A link, there or further down, is removed itself and
// never descended into. Goes on past what cannot be removed and reports the first failure.
base::Result<> removeTreeBeneath(const std::string& root, const std::string& rel);

}  // namespace os
