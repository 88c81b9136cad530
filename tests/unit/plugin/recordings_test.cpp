/*
 * Checks how the recordings folder path is built, how EnsureFolder makes the missing levels of
 * such a path, and how the offline model paths follow from the path of the host executable.
 * EnsureFolder gets its test and create calls through FolderOps, so the same walk runs against an
 * in-memory set and against the real disk. The real-disk tests work below a temp folder that they
 * remove before and after. One of them also changes the current folder and an environment variable
 * of the whole process, and puts both back before its checks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "recordings.h"
#include "voiceOs.h"

namespace voicecheck {
namespace {

TEST(RecordingsFolderTest, Layout) {
    EXPECT_EQ(RecordingsFolderFor("C:\\Users\\u\\AppData\\Local", '\\'),
              "C:\\Users\\u\\AppData\\Local\\skivclient\\skivroom\\stuAudios\\");
    EXPECT_EQ(RecordingsFolderFor("/home/u/.local/share", '/'), "/home/u/.local/share/skivclient/skivroom/stuAudios/");
    // Without a data folder the result stays empty instead of becoming a path below the root.
    EXPECT_EQ(RecordingsFolderFor("", '/'), "");
}

// Like a file system, a folder named with a trailing separator is the folder itself.
struct FakeFolders {
    static std::string plain(std::string p) {
        while (p.size() > 1 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
        return p;
    }
    std::set<std::string> present;
    // Both lists keep the raw argument in call order, so a test can see whether a trailing
    // separator was passed.
    std::vector<std::string> tested, created;
    // The callbacks hold this object's address, so it must outlive the FolderOps it returns.
    FolderOps ops() {
        return FolderOps{[this](const std::string& p) {
                             tested.push_back(p);
                             return present.count(plain(p)) > 0;
                         },
                         [this](const std::string& p) {
                             created.push_back(p);
                             present.insert(p);
                         }};
    }
};

TEST(EnsureFolderTest, CreatesEachMissingLevelFromTheDrive) {
    FakeFolders fs;
    fs.present = {"C:\\Users"};
    // The 2 is the length of "C:", which the walk skips: the first level tested is "C:\Users", not
    // the bare drive.
    EnsureFolder("C:\\Users\\u\\AppData\\Local\\skivclient\\skivroom\\stuAudios\\", '\\', 2, fs.ops());
    EXPECT_EQ(fs.created, (std::vector<std::string>{"C:\\Users\\u", "C:\\Users\\u\\AppData", "C:\\Users\\u\\AppData\\Local",
                                                    "C:\\Users\\u\\AppData\\Local\\skivclient",
                                                    "C:\\Users\\u\\AppData\\Local\\skivclient\\skivroom",
                                                    "C:\\Users\\u\\AppData\\Local\\skivclient\\skivroom\\stuAudios"}));
    // Seven levels from "C:\Users" down to "stuAudios", then the full path with its trailing
    // separator, which by then names a folder just created.
    ASSERT_EQ(fs.tested.size(), 8u);
    EXPECT_EQ(fs.tested.front(), "C:\\Users");
    EXPECT_EQ(fs.tested.back(), "C:\\Users\\u\\AppData\\Local\\skivclient\\skivroom\\stuAudios\\");
}

TEST(EnsureFolderTest, ExistingLevelsAreLeftAlone) {
    FakeFolders fs;
    fs.present = {"/a", "/a/b"};
    EnsureFolder("/a/b/", '/', 0, fs.ops());
    EXPECT_TRUE(fs.created.empty());
    EXPECT_EQ(fs.tested, (std::vector<std::string>{"/a", "/a/b", "/a/b/"}));
}

TEST(EnsureFolderTest, RealFolders) {
    auto base = std::filesystem::temp_directory_path() / ("voicecheck-folders-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // The seed can repeat between runs, and a leftover folder would let the check pass without
    // anything being created.
    std::filesystem::remove_all(base);
    std::string path = RecordingsFolderFor(base.string(), os::pathSeparator());
    // create_directory makes one level and needs its parent, so this passes only if the levels are
    // made from the top down.
    EnsureFolder(path, os::pathSeparator(), os::driveLength(), FolderOps{[](const std::string& p) { return std::filesystem::exists(p); },
                                         [](const std::string& p) { std::filesystem::create_directory(p); }});
    EXPECT_TRUE(std::filesystem::is_directory(base / "skivclient" / "skivroom" / "stuAudios"));
    std::filesystem::remove_all(base);
}

#ifndef _WIN32
// A relative data folder lies below the current folder, whole: "rel/dir" must not become "/el/dir".
TEST(EnsureFolderTest, RelativeDataFolderIsTakenFromTheCurrentFolder) {
    auto base = std::filesystem::temp_directory_path() / ("voicecheck-relative-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    auto cwd = std::filesystem::current_path();
    const char* old = std::getenv("localappdata");
    // Copied because setenv may invalidate the text getenv returned; afterwards the pointer only
    // tells whether the variable was set.
    std::string saved = old ? old : "";
    std::filesystem::current_path(base);
    setenv("localappdata", "rel/dir", 1);
    std::string folder = os::localAppData();
    std::string path = RecordingsFolderFor(folder, '/');
    EnsureFolder(path, '/', os::driveLength(), FolderOps{os::fileExists, os::createFolder});
    std::filesystem::current_path(cwd);
    if (old) setenv("localappdata", saved.c_str(), 1);
    else unsetenv("localappdata");
    // canonical resolves links in the temp path, as the current folder may be reported with them
    // resolved.
    EXPECT_EQ(folder, (std::filesystem::canonical(base) / "rel" / "dir").string());
    EXPECT_TRUE(std::filesystem::is_directory(base / "rel" / "dir" / "skivclient" / "skivroom" / "stuAudios"));
    std::filesystem::remove_all(base);
}
#endif

TEST(ModelPathsTest, HostFolderAndSuffixes) {
    EXPECT_EQ(HostFolder("C:\\App\\host.exe", '\\'), "C:\\App");
    // With no separator to cut at, the name comes back whole.
    EXPECT_EQ(HostFolder("host.exe", '\\'), "host.exe");
    auto models = OfflineModelPaths(HostFolder("C:\\App\\host.exe", '\\'), '\\');
    ASSERT_EQ(models.size(), 4u);
    EXPECT_STREQ(models[0].first, "en.word.score");
    EXPECT_EQ(models[0].second, "C:\\App\\res\\merrow\\eval\\bin\\eng.wrd.pydnn.16bit");
    EXPECT_EQ(models[1].second, "C:\\App\\res\\merrow\\eval\\bin\\eng.snt.pydnn.16bit");
    EXPECT_EQ(models[2].second, "C:\\App\\res\\merrow\\eval\\bin\\eng.pred.pydnn.16bit");
    EXPECT_STREQ(models[3].first, "en.pcha.score");
    EXPECT_EQ(models[3].second, "C:\\App\\res\\merrow\\eval\\bin\\eng.pcha.pydnn.16bit");
    // The 260-byte buffer bounds a path.
    auto longModels = OfflineModelPaths(std::string(300, 'x'), '/');
    // 259 characters plus the terminator fill the buffer: a longer path is cut, not refused.
    EXPECT_EQ(longModels[0].second.size(), 259u);
}

}  // namespace
}  // namespace voicecheck
