#pragma once
// Where recordings and the speech library's text log lie, and the host folder's model files.
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace voicecheck {

// base + "\skivclient\skivroom\stuAudios\" with the given separator; empty when base is empty.
std::string RecordingsFolderFor(const std::string& base, char sep);

// The recordings folder of this process, fixed when the module is loaded; ends with the separator.
// Empty when the system names no data folder: then nothing is saved.
const std::string& RecordingsFolder();

// Full path of the speech library's text log in the recordings folder (empty without a folder).
std::string AudioLogPath();

struct FolderOps {
    std::function<bool(const std::string&)> exists;
    std::function<void(const std::string&)> create;
};

// Walks path level by level from the top folder after the drive (driveLength characters) and
// creates each level that does not exist. A path that ends with sep is tested once more whole.
void EnsureFolder(const std::string& path, char sep, size_t driveLength, const FolderOps& ops);

// EnsureFolder for RecordingsFolder() on the real file system; nothing without a folder.
void EnsureRecordingsFolder();

// A context names a recording file only when it is a plain file name.
bool IsPlainFileName(const std::string& context);

// The executable's folder: everything before its last separator; the whole path when it has none.
std::string HostFolder(const std::string& exePath, char sep);

// Offline model entries: key and full path (host folder + suffix, at most 259 bytes).
std::vector<std::pair<const char*, std::string>> OfflineModelPaths(const std::string& hostFolder, char sep);

}  // namespace voicecheck
