/*
 * Makes and recognises symbolic links through std::filesystem, reporting failure by result and
 * text instead of exceptions.
 */
#include "support/links.h"

namespace fs = std::filesystem;

namespace testing_support {

bool makeFolderLink(const fs::path& link, const fs::path& target, std::string& why) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    why = ec.message();
    return !ec;
}

bool makeFileLink(const fs::path& link, const fs::path& target, std::string& why) {
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    why = ec.message();
    return !ec;
}

bool isLink(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow the link, so one with a missing target still counts.
    return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace testing_support
