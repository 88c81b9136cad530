// The root on Linux: whoever made it before, the service owns it and only the service writes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "os/beneath.h"

namespace fs = std::filesystem;

TEST(CacheRootPosix, TheRootBecomesTheServicesWithMode0755) {
    fs::path root = fs::temp_directory_path() /
                    ("halden-rootmode-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "made before, open to all" : "made at start");
        if (before) {
            fs::create_directory(root);
            ::chmod(root.c_str(), 0777);
        }
        auto held = os::BeneathRoot::Open(root.string());
        ASSERT_TRUE(held) << held.error().text;
        struct stat st {};
        ASSERT_EQ(::stat(root.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        fs::remove_all(root);
    }
}
