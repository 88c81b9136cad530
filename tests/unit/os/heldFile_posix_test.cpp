// On Linux nothing keeps a writer out of a held recording: one written again, or replaced by
// another file under its name, after it was opened is kept by the removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "os/beneath.h"
#include "support/files.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

timespec changeTime(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ctim;
}

// Waits until the clock that stamps files has moved past the file's change time (it moves in
// ticks of some milliseconds), so that a change made now shows in the stamp.
void pastChangeTimeOf(const fs::path& file) {
    const timespec was = changeTime(file);
    const fs::path probe = file.parent_path() / "tick";
    for (;;) {
        writeFile(probe, "");
        timespec now = changeTime(probe);
        if (now.tv_sec != was.tv_sec || now.tv_nsec != was.tv_nsec) break;
    }
    fs::remove(probe);
}

}  // namespace

TEST(HeldFilePosix, ARecordingChangedAfterItWasOpenedIsKept) {
    const fs::path dir = fs::temp_directory_path() /
                         ("halden-held-changed-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const struct {
        const char* what;
        void (*change)(const fs::path& dir);
        const char* left;
    } cases[] = {
        {"written again, same size",
         [](const fs::path& d) { std::ofstream(d / "take.wav", std::ios::binary | std::ios::in | std::ios::out) << "X"; },
         "XIFF-first"},
        {"replaced by a new file",
         [](const fs::path& d) {
             writeFile(d / "new.tmp", "RIFF-again");
             fs::rename(d / "new.tmp", d / "take.wav");
         },
         "RIFF-again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "take.wav", "RIFF-first");
        auto root = os::BeneathRoot::Hold(dir.string());
        ASSERT_TRUE(root && *root);
        auto f = os::HeldFile::Open(**root, "take.wav");
        ASSERT_TRUE(f) << f.error().text;
        pastChangeTimeOf(dir / "take.wav");
        c.change(dir);
        bool changed = false;
        auto gone = f->remove(&changed);
        EXPECT_FALSE(gone);
        EXPECT_TRUE(changed);
        EXPECT_EQ(readFile(dir / "take.wav"), c.left);
    }
    fs::remove_all(dir);
}
