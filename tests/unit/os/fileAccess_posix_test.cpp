// setting.ini's mode after the program's own install.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "os/fileAccess.h"
#include "support/files.h"

namespace fs = std::filesystem;

TEST(FileAccess, OwnerReadWriteOnly) {
    const fs::path file = fs::temp_directory_path() / ("halden-acl-" + std::to_string(std::random_device{}()) + ".ini");
    testing_support::writeFile(file, "[storage]\naccessKeySecret = s\n");
    fs::permissions(file, fs::perms::all);
    auto r = os::restrictToAdmins(file.string());
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(file);
}

TEST(FileAccess, AMissingFileIsAnError) {
    auto r = os::restrictToAdmins((fs::temp_directory_path() / "halden-acl-missing" / "setting.ini").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("setting.ini"), std::string::npos) << r.error().text;
}
