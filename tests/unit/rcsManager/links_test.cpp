// Links planted below the cache root: never served, written through or descended into; expiry
// takes the link itself. Runs on Linux (symbolic links) and under wine (a junction and a file
// symlink where the system lets a test make them; wine 8 makes neither, and there only the real
// files and folders go through the checks).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "biz/rcsManager/rcsManager.h"
#include "os/beneath.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/links.h"

namespace fs = std::filesystem;
using testing_support::isLink;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

const std::string kNoKey = "资源路径不存在", kNoFile = "资源未下载或不存在";

// A cache root with one real key folder, and links from inside it to a folder and a file outside.
class CacheLinks : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() /
               ("halden-links-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        root = base / "resource";
        outside = base / "outside";
        writeFile(outside / "secret.txt", "secret");
        writeFile(outside / "inner" / "deep.txt", "deep");
        writeFile(root / "k" / "a.txt", "A");
        writeFile(root / "plain.txt", "in the root");
        link("lk", root / "lk", outside, true);
        link("k/dlink", root / "k" / "dlink", outside, true);
        link("fk", root / "fk", outside / "secret.txt", false);
        link("k/flink", root / "k" / "flink", outside / "secret.txt", false);
        link("k/flink2", root / "k" / "flink2", outside / "secret.txt", false);
        link("rootlink.txt", root / "rootlink.txt", outside / "secret.txt", false);
        // Without links the real files and folders still go through the same calls.
        if (!why.empty()) std::printf("links that cannot be made here, their cases left out: %s\n", why.c_str());
        auto opened = os::BeneathRoot::Open(r(root));
        ASSERT_TRUE(opened) << opened.error().text;
        held = std::move(*opened);
    }
    void TearDown() override {
        held.reset();
        // Links first, so that removing the fixture never reaches through one.
        for (const auto& [name, path] : made) {
            std::error_code ec;
            if (isLink(path)) fs::remove(path, ec);
        }
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    void link(const std::string& name, const fs::path& at, const fs::path& target, bool folder) {
        std::string reason;
        bool ok = folder ? testing_support::makeFolderLink(at, target, reason)
                         : testing_support::makeFileLink(at, target, reason);
        if (ok) {
            made[name] = at;
        } else {
            why += name + ": " + reason + "; ";
        }
    }
    bool has(const std::string& name) const { return made.contains(name); }
    void outsideIsIntact() {
        EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
        EXPECT_EQ(readFile(outside / "inner" / "deep.txt"), "deep");
        size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(outside); it != fs::recursive_directory_iterator(); ++it) ++n;
        EXPECT_EQ(n, 3u) << "something was written into the folder a link leads to";
    }
    std::string r(const fs::path& p) const { return os::fromPath(p); }

    fs::path base, root, outside;
    std::map<std::string, fs::path> made;
    std::string why;
    std::optional<os::BeneathRoot> held;
};

}  // namespace

TEST_F(CacheLinks, NothingIsServedThroughALink) {
    rcsManager::RcsMng rcs;
    ASSERT_TRUE(rcs.OpenRoot(r(root)));
    struct Case {
        std::string link, key, name;
        int status;
        std::string body;
    } cases[] = {
        {"", "k", "a.txt", 200, "A"},
        {"", "", "plain.txt", 200, "in the root"},
        {"lk", "lk", "secret.txt", 404, kNoKey},
        {"lk", "lk", "", 404, kNoKey},
        {"fk", "fk", "", 404, kNoKey},
        {"k/flink", "k", "flink", 404, kNoFile},
        {"k/dlink", "k", "dlink", 404, kNoFile},
        {"rootlink.txt", "", "rootlink.txt", 404, kNoFile},
    };
    for (const auto& c : cases) {
        if (!c.link.empty() && !has(c.link)) continue;
        SCOPED_TRACE(c.key + " / " + c.name);
        net::LocalRequest req;
        req.query = {{"rcsKey", c.key}, {"rcsName", c.name}};
        net::LocalResponse res;
        rcs.GetResource(req, res);
        EXPECT_EQ(res.status, c.status);
        std::string body = res.body;
        if (res.stream) body = std::string(res.stream->read(0, size_t(res.stream->size)));
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(CacheLinks, NothingIsWrittenThroughALink) {
    // Real files: a new one, one that replaces another, one that goes.
    for (const char* name : {"k/new.part", "k/a.txt.part"}) {
        writeFile(root / "k" / "a.txt.part", "stale");
        auto f = os::createFileBeneath(*held, name);
        ASSERT_TRUE(f) << f.error().text;
        std::fputs("new", *f);
        std::fclose(*f);
        EXPECT_EQ(readFile(root / name), "new");
    }
    auto moved = os::replaceBeneath(*held, "k/a.txt.part", "k/a.txt");
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(readFile(root / "k" / "a.txt"), "new");
    EXPECT_TRUE(os::removeFileBeneath(*held, "k/new.part"));
    EXPECT_FALSE(fs::exists(root / "k" / "new.part"));
    EXPECT_FALSE(os::replaceBeneath(*held, "k/a.txt", "other/a.txt"));
    EXPECT_FALSE(os::createFileBeneath(*held, "k/../../escaped"));
    EXPECT_FALSE(fs::exists(base / "escaped"));

    if (has("lk")) {
        EXPECT_FALSE(os::makeFolderBeneath(*held, "lk"));
        auto f = os::createFileBeneath(*held, "lk/new.part");
        EXPECT_FALSE(f);
        if (f) std::fclose(*f);
    }
    // The link goes and a file of its own takes the name.
    if (has("k/flink")) {
        auto f = os::createFileBeneath(*held, "k/flink");
        ASSERT_TRUE(f) << f.error().text;
        std::fputs("fresh", *f);
        std::fclose(*f);
        EXPECT_FALSE(isLink(root / "k" / "flink"));
        EXPECT_EQ(readFile(root / "k" / "flink"), "fresh");
    }
    if (has("k/flink2")) {
        writeFile(root / "k" / "b.part", "body");
        auto moved = os::replaceBeneath(*held, "k/b.part", "k/flink2");
        ASSERT_TRUE(moved) << moved.error().text;
        EXPECT_FALSE(isLink(root / "k" / "flink2"));
        EXPECT_EQ(readFile(root / "k" / "flink2"), "body");
    }
    // Linux takes a link to a folder like any link; Windows leaves a junction and refuses.
    if (has("k/dlink")) {
        auto f = os::createFileBeneath(*held, "k/dlink");
        if (f) std::fclose(*f);
    }
    EXPECT_TRUE(os::makeFolderBeneath(*held, "k"));
    outsideIsIntact();
}

TEST_F(CacheLinks, ExpiryRemovesTheLinkAndNeverItsTarget) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    rcsManager::scanOverdueRcs(*held, now + 100 * rcsManager::overdueTime);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "k")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "lk")));
    // A link to a file stands where a plain file would, and plain files in the root stay.
    if (has("fk")) {
        EXPECT_TRUE(isLink(root / "fk"));
    }
    EXPECT_EQ(readFile(root / "plain.txt"), "in the root");
    outsideIsIntact();
}
