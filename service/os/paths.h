#pragma once
// File-system facts that differ between Windows and Linux.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

// The separator the service uses when it joins paths.
#ifdef _WIN32
inline constexpr char kSep = '\\';
#else
inline constexpr char kSep = '/';
#endif

// What ends the name of a program file.
#ifdef _WIN32
inline constexpr const char* kExeSuffix = ".exe";
#else
inline constexpr const char* kExeSuffix = "";
#endif

// Absolute path of the running program file.
base::Result<std::string> executablePath();

// Absolute form of the folder part of the program's first command-line word.
std::string programFolder(const std::string& argv0);

// Converts between the service's UTF-8 texts and file-system paths.
std::filesystem::path toPath(const std::string& utf8);
std::string fromPath(const std::filesystem::path& p);

// Opens a file for appending (created when missing; owner read-write, others read-only).
base::Result<std::FILE*> openAppend(const std::string& path);

// Creates or empties a file for writing.
base::Result<std::FILE*> openTruncate(const std::string& path);

}  // namespace os

namespace os {
// The command-line words, program name first, as UTF-8.
std::vector<std::string> commandLine(int argc, char** argv);
}  // namespace os

namespace os {
// When a file or folder came into being, in whole seconds since 1970-01-01 UTC: the creation
// timestamp on Windows, the birth time from statx on Linux. Where the file system records no
// birth time, the modification time.
base::Result<int64_t> creationTime(const std::string& path);

// A text that every spelling of one path shares, for telling whether two paths name one file:
// on Windows letter case is folded, both separators count as one, and the dots and blanks that
// end a name are dropped, as the file system does; elsewhere the path as it stands.
std::string samePathKey(const std::string& path);

// The path by which the system knows a file or folder that exists: absolute, with every link
// (a junction on Windows) and every "." and ".." resolved.
base::Result<std::string> finalPath(const std::string& path);

// Renames from to to, replacing a file that is there in one step, so a reader sees the old file
// or the new one and never a part.
base::Result<> replaceFile(const std::string& from, const std::string& to);
}  // namespace os
