// The mode of the settings file the helper leaves, made or kept.
#include <gtest/gtest.h>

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
