// The mode of the settings file the helper leaves, made or kept, and what another user can hold
// of it while it is made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "settingSeed.h"
#include "support/files.h"

namespace fs = std::filesystem;

TEST(SeedSettingsAccess, MadeAndKeptFilesAreTheOwnersAlone) {
    const fs::path dir = fs::temp_directory_path() / ("halden-setup-mode-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    testing_support::writeFile(dir / "sample.ini", "[system]\nclientType = student\n");
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

    auto made = setup::seedSettings((dir / "sample.ini").string(), (dir / "setting.ini").string(), {});
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(fs::status(dir / "setting.ini").permissions() & fs::perms::all, ownerOnly);

    fs::permissions(dir / "setting.ini", fs::perms::all);
    auto kept = setup::seedSettings((dir / "sample.ini").string(), (dir / "setting.ini").string(), {});
    ASSERT_TRUE(kept) << kept.error().text;
    EXPECT_EQ(*kept, setup::SeedOutcome::Kept);
    EXPECT_EQ(fs::status(dir / "setting.ini").permissions() & fs::perms::all, ownerOnly);
    fs::remove_all(dir);
}

// Another user who opened the temporary file before the secrets went in (here: one left from an
// earlier run, open to all) reads nothing of them: the helper writes only into a file it has just
// made for the owner alone.
TEST(SeedSettingsAccess, AHandleOnTheTemporaryFileSeesNoSecret) {
    const fs::path dir = fs::temp_directory_path() / ("halden-setup-held-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    testing_support::writeFile(dir / "sample.ini", "[storage]\naccessKeySecret = s3cret\n");
    testing_support::writeFile(dir / "setting.ini.new", "");
    fs::permissions(dir / "setting.ini.new", fs::perms(0666));
    int held = ::open((dir / "setting.ini.new").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);

    auto made = setup::seedSettings((dir / "sample.ini").string(), (dir / "setting.ini").string(), {});
    ASSERT_TRUE(made) << made.error().text;
    EXPECT_EQ(*made, setup::SeedOutcome::Created);
    EXPECT_EQ(testing_support::readFile(dir / "setting.ini"), "[storage]\naccessKeySecret = s3cret\n");
    EXPECT_FALSE(fs::exists(dir / "setting.ini.new"));
    char buf[64];
    EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 0) << "the held handle reads the new settings";
    ::close(held);
    fs::remove_all(dir);
}
