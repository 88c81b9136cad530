// On Windows a held recording cannot be written, renamed or removed by anyone else, nor its held
// folder renamed, so nothing can change between the read and the removal.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "os/beneath.h"
#include "support/files.h"

namespace fs = std::filesystem;
using testing_support::writeFile;

TEST(HeldFileWin, NobodyElseWritesRenamesOrRemovesWhatIsHeld) {
    const fs::path dir = fs::temp_directory_path() /
                         ("halden-held-win-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    writeFile(dir / "stuAudios" / "take.wav", "RIFF-first");
    {
        // The subfolder is held, not dir, so that its own renaming can be tried below. Root and
        // file both live to the end of this scope, unlike a temporary root.
        auto root = os::BeneathRoot::Hold((dir / "stuAudios").string());
        ASSERT_TRUE(root && *root);
        auto f = os::HeldFile::Open(**root, "take.wav");
        ASSERT_TRUE(f) << f.error().text;
        // This open shares reading, writing and deleting, so a refusal comes from what the held
        // handle allows and not from the sharing asked for here.
        HANDLE w = CreateFileW((dir / "stuAudios" / "take.wav").c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(w, INVALID_HANDLE_VALUE);
        // Closes a handle that should not exist, so that a failed check does not leave a writer
        // disturbing the next ones.
        if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
        EXPECT_FALSE(MoveFileExW((dir / "stuAudios" / "take.wav").c_str(), (dir / "moved.wav").c_str(), 0));
        EXPECT_FALSE(MoveFileExW((dir / "stuAudios").c_str(), (dir / "stuAudios.old").c_str(), 0));
        EXPECT_FALSE(DeleteFileW((dir / "stuAudios" / "take.wav").c_str()));
        bool changed = true;
        auto gone = f->remove(&changed);
        EXPECT_TRUE(gone) << gone.error().text;
        EXPECT_FALSE(changed);
    }
    // The handles are closed by now, so the removal has taken effect; it took the file and left
    // its folder.
    EXPECT_FALSE(fs::exists(dir / "stuAudios" / "take.wav"));
    EXPECT_TRUE(fs::exists(dir / "stuAudios"));
    fs::remove_all(dir);
}
