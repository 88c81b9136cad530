/*
 * Builds the paths for recordings, the library's log and the offline models, and creates the
 * recordings folder. The folder path is computed once and shared by the functions here; when it is
 * empty, no log path is given and no folder is created.
 */
#include "recordings.h"

#include <cstdio>

#include "voiceOs.h"

namespace voicecheck {

namespace {

// Path texts here are written with backslashes; with '/' as separator, "\res\merrow" becomes
// "/res/merrow".
std::string withSep(const char* text, char sep) {
    std::string s(text);
    for (char& c : s)
        if (c == '\\') c = sep;
    return s;
}

// Computed as the module loads; never changes afterwards.
const std::string recordingsFolder = RecordingsFolderFor(os::localAppData(), os::pathSeparator());

}  // namespace

std::string RecordingsFolderFor(const std::string& base, char sep) {
    if (base.empty()) return {};
    return base + withSep("\\skivclient\\skivroom\\stuAudios\\", sep);
}

const std::string& RecordingsFolder() { return recordingsFolder; }

std::string AudioLogPath() {
    if (recordingsFolder.empty()) return {};
    return recordingsFolder + "AudioTextLog.txt";
}

void EnsureFolder(const std::string& path, char sep, size_t driveLength, const FolderOps& ops) {
    // Nothing follows the drive and its separator, so there is no level to create: "C:\" has 3
    // characters with a drive length of 2.
    if (path.size() <= driveLength + 1) return;
    std::string cur = path.substr(0, driveLength);
    std::string rest = path.substr(driveLength + 1);
    // For "C:\a\b\" the loop tests "C:\a", then "C:\a\b", then "C:\a\b\" once the rest is empty.
    // Parents come first because a level is created inside the one before it.
    for (;;) {
        size_t at = rest.find(sep);
        cur += sep;
        cur += rest.substr(0, at);
        if (!ops.exists(cur)) ops.create(cur);
        if (at == std::string::npos) break;
        rest = rest.substr(at + 1);
    }
}

void EnsureRecordingsFolder() {
    if (recordingsFolder.empty()) return;
    EnsureFolder(recordingsFolder, os::pathSeparator(), os::driveLength(),
                 FolderOps{os::fileExists, os::createFolder});
}

bool IsPlainFileName(const std::string& context) {
    if (context == "." || context == "..") return false;
    // Both slashes and the colon are refused on every platform, so the context appended to the
    // recordings folder names a file directly in it: "lesson1" passes, "a/b" does not.
    return context.find_first_of("\\/:") == std::string::npos;
}

std::string HostFolder(const std::string& exePath, char sep) {
    size_t at = exePath.rfind(sep);
    return at == std::string::npos ? exePath : exePath.substr(0, at);
}

std::vector<std::pair<const char*, std::string>> OfflineModelPaths(const std::string& hostFolder, char sep) {
    static const std::pair<const char*, const char*> models[] = {
        {"en.word.score", "\\res\\merrow\\eval\\bin\\eng.wrd.pydnn.16bit"},
        {"en.sent.score", "\\res\\merrow\\eval\\bin\\eng.snt.pydnn.16bit"},
        {"en.pred.score", "\\res\\merrow\\eval\\bin\\eng.pred.pydnn.16bit"},
        {"en.pcha.score", "\\res\\merrow\\eval\\bin\\eng.pcha.pydnn.16bit"},
    };
    std::vector<std::pair<const char*, std::string>> out;
    for (auto& [key, suffix] : models) {
        char buf[260];
        std::snprintf(buf, sizeof buf, "%s%s", hostFolder.c_str(), withSep(suffix, sep).c_str());
        // The path is copied out of buf, which lasts for one round only; the key points to a
        // string literal and stays valid after the return.
        out.emplace_back(key, buf);
    }
    return out;
}

}  // namespace voicecheck
