// A file held for reading below a held upload folder: read and removed through the one handle, a
// file still open for writing refused as busy, a folder that is a link refused. The same table
// here and under wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "os/beneath.h"
#include "support/files.h"
#include "support/links.h"

namespace fs = std::filesystem;
using testing_support::writeFile;

namespace {

// Puts the steady clock's tick count in the name, so that repeated runs get folders of their own.
// The caller removes the folder.
fs::path freshFolder(const char* what) {
    auto p = fs::temp_directory_path() /
             (std::string("halden-held-") + what + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(p);
    return p;
}

// Hold answers on two levels: an error, or a success that may be empty when the folder is missing.
// The last line dereferences both, so the folder must exist before the call. EXPECT is used since
// gtest's ASSERT macros need a function returning void.
os::BeneathRoot held(const fs::path& folder) {
    auto r = os::BeneathRoot::Hold(folder.string());
    EXPECT_TRUE(r && *r) << (r ? "missing" : r.error().text);
    return **r;
}

}  // namespace

TEST(HeldFile, ReadAndRemovedThroughItsHandle) {
    const fs::path dir = freshFolder("read");
    writeFile(dir / "take.wav", "RIFF0123456789");
    {
        // The root is a temporary that ends with this statement, so the reads and the removal
        // below work without the caller keeping it.
        auto f = os::HeldFile::Open(held(dir), "take.wav");
        ASSERT_TRUE(f) << f.error().text;
        EXPECT_EQ(f->size(), 14u);
        const struct {
            uint64_t offset;
            size_t n;
            // Offset 10 with room for 100 bytes yields the four that are left of the 14, "6789".
            std::string want;
        } reads[] = {{0, 14, "RIFF0123456789"}, {4, 3, "012"}, {10, 100, "6789"}, {14, 5, ""}, {99, 5, ""}};
        for (const auto& r : reads) {
            std::string buf(r.n, '\0');
            auto got = f->readAt(r.offset, buf.data(), r.n);
            // Reading at or past the end must succeed too, not come back as an error.
            ASSERT_TRUE(got) << got.error().text;
            // Only the bytes reported as read are compared; the rest of the buffer still holds its
            // zero fill.
            EXPECT_EQ(buf.substr(0, *got), r.want) << r.offset;
        }
        // Starts as true, so the check for false shows that remove set it.
        bool changed = true;
        auto gone = f->remove(&changed);
        EXPECT_TRUE(gone) << gone.error().text;
        EXPECT_FALSE(changed);
    }
    // Looked at after the scope has closed the handle, since on Windows a file being deleted can
    // keep its name until then.
    EXPECT_FALSE(fs::exists(dir / "take.wav"));
    fs::remove_all(dir);
}

TEST(HeldFile, AFileStillOpenForWritingIsBusy) {
    const fs::path dir = freshFolder("busy");
    writeFile(dir / "take.wav", "RIFF");
    {
        // Append mode keeps the content while the stream holds the file open for writing until the
        // scope ends.
        std::ofstream recorder(dir / "take.wav", std::ios::binary | std::ios::app);
        ASSERT_TRUE(recorder.is_open());
        bool busy = false;
        auto f = os::HeldFile::Open(held(dir), "take.wav", &busy);
        ASSERT_FALSE(f);
        EXPECT_TRUE(busy) << f.error().text;
    }
    // Starts as true here, so a successful open has to clear it.
    bool busy = true;
    auto f = os::HeldFile::Open(held(dir), "take.wav", &busy);
    EXPECT_TRUE(f) << f.error().text;
    EXPECT_FALSE(busy);
    // Assigning an error destroys the held file and closes its handle, which on Windows could
    // otherwise keep the folder from being removed.
    f = std::unexpected(base::Error("closed"));
    fs::remove_all(dir);
}

TEST(HeldFile, AFolderThatIsALinkIsRefusedAndAMissingOneIsNothing) {
    const fs::path dir = freshFolder("link"), target = freshFolder("target");
    writeFile(target / "take.wav", "not the pupil's");
    // Nothing has that name yet: the call succeeds and holds nothing, unlike the link below, which
    // is an error.
    auto missing = os::BeneathRoot::Hold((dir / "stuAudios").string());
    ASSERT_TRUE(missing) << missing.error().text;
    EXPECT_FALSE(*missing);
    std::string why;
    if (!testing_support::makeFolderLink(dir / "stuAudios", target, why)) GTEST_SKIP() << why;
    auto link = os::BeneathRoot::Hold((dir / "stuAudios").string());
    ASSERT_FALSE(link);
    EXPECT_NE(link.error().text.find("a link, not followed"), std::string::npos) << link.error().text;
    // Removes the link itself; the target folder stays until its own removal.
    fs::remove(dir / "stuAudios");
    fs::remove_all(dir);
    fs::remove_all(target);
}
