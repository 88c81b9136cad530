// setting.ini's mode after the program's own install, and the file made with that mode from its
// creation.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "os/fileAccess.h"
#include "support/files.h"

namespace fs = std::filesystem;

// Exercises restricting an existing file, creating a restricted one and replacing one through a
// temporary name, on real files in the temporary folder. Results are read from the mode bits and
// from the bytes left on disk, including through descriptors opened beforehand. Files are made
// under random names, so runs side by side do not meet.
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
    // The parent folder does not exist either, and the message must still name the file.
    auto r = os::restrictToAdmins((fs::temp_directory_path() / "halden-acl-missing" / "setting.ini").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("setting.ini"), std::string::npos) << r.error().text;
}

namespace {

// The destructor clears the folder even when a failed ASSERT leaves the test early.
struct TempFolder {
    fs::path dir = fs::temp_directory_path() / ("halden-acl-dir-" + std::to_string(std::random_device{}()));
    TempFolder() { fs::create_directories(dir); }
    ~TempFolder() { fs::remove_all(dir); }
};

// Reads through the descriptor, so it shows the file that was opened even after its name was
// removed or given to another file.
std::string readFd(int fd) {
    std::string out;
    char buf[256];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
}

}  // namespace

// The owner's alone from the creation on, whatever the umask lets through.
TEST(FileAccess, CreatedForTheOwnerAloneAndNeverOverAnExistingName) {
    TempFolder t;
    // With an empty umask nothing masks the requested mode, so 0600 must come from the creation
    // itself. The umask belongs to the whole process and is put back before an ASSERT can return.
    const mode_t old = ::umask(0);
    auto f = os::createForAdmins((t.dir / "setting.ini.new").string());
    ::umask(old);
    ASSERT_TRUE(f) << f.error().text;
    struct stat st {};
    ASSERT_EQ(::fstat(::fileno(*f), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0600));
    std::fclose(*f);

    testing_support::writeFile(t.dir / "victim", "victim");
    // Creating through this link would open the victim, so the link's own name has to count as
    // taken.
    fs::create_symlink(t.dir / "victim", t.dir / "link.new");
    for (const char* name : {"setting.ini.new", "link.new"}) {
        auto again = os::createForAdmins((t.dir / name).string());
        EXPECT_FALSE(again) << name;
        if (again) std::fclose(*again);
    }
    EXPECT_EQ(testing_support::readFile(t.dir / "victim"), "victim");
}

// What lies under the temporary name before (a leftover another user holds open, a link) is
// removed, never written into: the text reaches none of them.
TEST(FileAccess, ReplacedThroughAFreshTemporaryFile) {
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"leftover held open", false}, {"link to another file", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder t;
        const fs::path target = t.dir / "setting.ini", temp = t.dir / "setting.ini.new";
        testing_support::writeFile(target, "old");
        testing_support::writeFile(t.dir / "other", "");
        if (c.link) {
            fs::create_symlink(t.dir / "other", temp);
        } else {
            testing_support::writeFile(temp, "");
            fs::permissions(temp, fs::perms(0666));
        }
        // The descriptor stays with the present file: the leftover itself, or the file the link
        // points to. Text written into either would show up through it.
        int held = ::open((c.link ? t.dir / "other" : temp).c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        auto r = os::replaceForAdmins(target.string(), "[storage]\naccessKeySecret = s\n");
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_EQ(testing_support::readFile(target), "[storage]\naccessKeySecret = s\n");
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // symlink_status looks at the name itself, so a link left behind is noticed whatever it
        // points to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
        // Still empty: the new settings went into a different file from the one held open.
        EXPECT_EQ(readFd(held), "");
        ::close(held);
    }
}
