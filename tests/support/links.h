#pragma once
// Links planted in a folder the way a user of the PC could: on Linux symbolic links; on Windows
// a junction for a folder and a symbolic link for a file.
#include <filesystem>
#include <string>

namespace testing_support {

// Makes link lead to target; false with the reason when this system (or wine) cannot.
bool makeFolderLink(const std::filesystem::path& link, const std::filesystem::path& target, std::string& why);
bool makeFileLink(const std::filesystem::path& link, const std::filesystem::path& target, std::string& why);

// Whether p itself is such a link (not what it leads to).
bool isLink(const std::filesystem::path& p);

}  // namespace testing_support
