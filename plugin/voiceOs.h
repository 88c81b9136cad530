#pragma once
// The few operating-system facts the plug-in needs. Everything else is portable.
#include <cstddef>
#include <optional>
#include <string>

namespace voicecheck::os {

// Separator of the paths the plug-in builds: backslash on Windows, slash elsewhere.
char pathSeparator();

// Length of the drive part that starts an absolute path ("C:" on Windows, nothing elsewhere).
size_t driveLength();

// Full path of the process's executable file (the host's, not this module's); empty when unknown.
std::string hostExecutablePath();

// Value of an environment variable; nullopt when it is not set.
std::optional<std::string> environment(const char* name);

// Folder under which the client keeps its data: the variable looked up as "localappdata".
// On Linux LOCALAPPDATA and then $HOME/.local/share stand in when it is not set, and a relative
// value is made absolute against the current folder. Empty when none is.
std::string localAppData();

bool fileExists(const std::string& path);

// Creates one folder level; the result is not looked at by the callers.
void createFolder(const std::string& path);

unsigned logicalProcessors();

// True once the module is being unloaded because the process ends and its other threads are gone.
bool processEnding();

}  // namespace voicecheck::os
