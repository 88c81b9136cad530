#pragma once
// The registry records of the maker's installed applications, read once at start for the role
// and read-only afterwards.
#include <cstdint>
#include <map>
#include <string>

namespace config {

struct RegConfig {
    std::string installDate;
    std::string InstallPath;  // ends with one backslash (os::kSep on Linux)
    std::string Version;
    std::string ExePath;      // nothing fills it
};

struct RegConfigs {
    std::map<std::string, RegConfig> RegM;  // one record per application key that could be opened
    std::string UpdatePath;                 // the updater's command line; empty when not found
    int64_t Updatecycle = 0;                // minutes; 0 when not found
    std::string TempPath;                   // root of the upload folders, ending with one separator; empty when not found

    std::string GetExePath(const std::string& key) const;
    std::string GetInstallPath(const std::string& key) const;
    std::string GetVersion(const std::string& key) const;
};

// Process-wide and never destroyed: tasks read it until the process ends.
inline RegConfigs& RegConfs = *new RegConfigs;

// Fills RegConfs for the role; called once from the settings Init.
void ReadRegConfs(bool teacher);

}  // namespace config
