// The material cache against real servers on 127.0.0.1: the served files, the downloads of a
// chapter (the business server is a loopback server), the expiry at its exact limit, and the cache
// root from the registry file.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/strings.h"
#include "biz/rcsManager/rcsManager.h"
#include "config/config.h"
#include "entity/commandEntity.h"
#include "loopback.h"
#include "os/httpClient.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/logCapture.h"
#include "support/oneRequest.h"

namespace fs = std::filesystem;
using testing_support::LogCapture;

namespace {

using testing_support::readFile;
using testing_support::writeFile;

// Every file under dir, as paths relative to it.
std::vector<std::string> filesUnder(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("halden-rcs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base);
        root = base / "temp" / "resource";
        fs::create_directories(root);
        config::SysConf.ListenAddress = "127.0.0.1";
        config::ServerConf.Domain = server.url("");
        entity::ClassCtxVexo.Set({});
        entity::ClassCtx.Clear();
    }
    void TearDown() override {
        rcs.Stop();
        entity::ClassCtx.Clear();
        fs::remove_all(base);
    }
    void start() {
        rcs.Start(root.string(), "0");
        port = rcs.WaitBound();
        ASSERT_GT(port, 0);
    }
    os::HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        return testing_support::oneRequest(method, base::cat("http://127.0.0.1:", port, target), body,
                                           body.empty() ? "" : "application/x-www-form-urlencoded");
    }
    static std::string header(const os::HttpResponse& r, const std::string& name) {
        auto v = testnet::valuesOf(r.headers, name);
        return v.empty() ? "" : v[0];
    }

    fs::path base, root;
    testnet::LoopbackServer server;
    rcsManager::RcsMng rcs;
    int port = 0;
};

const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);

}  // namespace

TEST_F(Cache, GetResourceServesOnlyFilesOfAKeyFolder) {
    std::string big(3 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + (i >> 9));
    writeFile(root / "k1-c1" / "a.png", kPng);
    writeFile(root / "k1-c1" / "page.html", "<!DOCTYPE html><html></html>");
    writeFile(root / "k1-c1" / "movie.bin", big);
    writeFile(root / "k1-c1" / "note.txt", "hello");
    fs::create_directories(root / "k1-c1" / "sub");
    writeFile(root / "plain.txt", "in the root");
    writeFile(base / "temp" / "secret.txt", "outside the cache");
    start();

    const std::string noKey = "资源路径不存在", noFile = "资源未下载或不存在";
    const std::string text = "text/plain; charset=utf-8";
    struct Case {
        std::string method, target, body;
        int status;
        std::string answer, type;
        std::vector<std::string> logged = {};  // the lines of the request, when looked at
    } cases[] = {
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=a.png", "", 200, kPng, "image/png"},
        {"GET", "/material/x/y?rcsKey=k1-c1&rcsName=a.png", "", 200, kPng, "image/png"},
        {"POST", "/material/one?rcsKey=zz", "rcsKey=k1-c1&rcsName=page.html", 200, "<!DOCTYPE html><html></html>",
         "text/html; charset=utf-8", {"rcsKey k1-c1", "rcsName page.html"}},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=movie.bin", "", 200, big, "application/octet-stream"},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=note.txt", "", 200, "hello", text},
        {"GET", "/win-server/vexo/getResource?rcsKey=missing&rcsName=", "", 404, noKey, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=sub", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=gone.png", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=..&rcsName=secret.txt", "", 404, noKey, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1%2F..&rcsName=plain.txt", "", 404, noKey, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=&rcsName=plain.txt", "", 200, "in the root", text},
        {"GET", "/win-server/vexo/getResource?rcsKey=&rcsName=k1-c1", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=&rcsName=", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=.&rcsName=plain.txt", "", 404, noKey, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=..%5C..%5Csecret.txt", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=..%2F..%2Fsecret.txt", "", 404, noFile, text},
        {"GET", "/win-server/vexo/getResource?rcsKey=k1-c1&rcsName=..", "", 404, noFile, text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
        LogCapture log;
        auto res = call(c.method, c.target, c.body);
        EXPECT_EQ(res.status, c.status);
        EXPECT_TRUE(res.body == c.answer) << "body of " << res.body.size() << " bytes differs";
        EXPECT_EQ(header(res, "Content-Type"), c.type);
        if (!c.logged.empty()) {
            EXPECT_EQ(log.messages(), c.logged);
        }
    }
}

TEST_F(Cache, StartClassStoresTheContextAndAsksForTheChapterWithEscapedValues) {
    testnet::RawServer list("HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\n{\"materials\":[]}");
    config::ServerConf.Domain = list.url("");
    start();
    struct Case {
        std::string method, target, body;
        std::string requestLine;
    } cases[] = {
        {"GET", "/win-server/vexo/start-class?chapterId=ch%201%2F2&courseId=co%26x%3D1&token=t", "",
         "GET /classroom/v1/chapter/ch%201%2F2/material/img,audio,video?courseId=co%26x%3D1&rule=no HTTP/1.1"},
        {"POST", "/win-server/vexo/start-class", "chapterId=A-1_b.c&courseId=%E8%AF%BE&token=t",
         "GET /classroom/v1/chapter/A-1_b.c/material/img,audio,video?courseId=%E8%AF%BE&rule=no HTTP/1.1"},
        {"POST", "/win-server/vexo/start-class", "chapterId=1.2&courseId=a~b.3",
         "GET /classroom/v1/chapter/1.2/material/img,audio,video?courseId=a~b.3&rule=no HTTP/1.1"},
        // A segment of dots alone would move the address up a folder.
        {"POST", "/win-server/vexo/start-class", "chapterId=..&courseId=..",
         "GET /classroom/v1/chapter/%2E%2E/material/img,audio,video?courseId=..&rule=no HTTP/1.1"},
        {"POST", "/win-server/vexo/start-class", "chapterId=.&courseId=%3F%23%2B",
         "GET /classroom/v1/chapter/%2E/material/img,audio,video?courseId=%3F%23%2B&rule=no HTTP/1.1"},
        {"POST", "/win-server/vexo/start-class", "",
         "GET /classroom/v1/chapter//material/img,audio,video?courseId=&rule=no HTTP/1.1"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.body);
        auto res = call(c.method, c.target, c.body);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body, "");
        ASSERT_TRUE(list.waitForRequests(++n));
        std::string raw = list.requests().back();
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.requestLine);
    }
    auto ctx = entity::ClassCtxVexo.Get();
    EXPECT_EQ(ctx.ChapterId + ctx.CourseId + ctx.Token, "");
}

TEST_F(Cache, DownloadStoresTheListedFiles) {
    LogCapture log;
    // During a class the list and the files are asked for with the class headers.
    entity::LoginCmdEntity login;
    login.MaxClassId = "M1";
    login.ClassId = "C1";
    login.LessonNum = "7";
    entity::ClassCtx.FromLoginCmdEntity(login);
    server.answer("/files/a.png", 200, kPng);
    server.answer("/x/same.bin", 200, std::string(200000, 'x'));
    server.answer("/y/same.bin", 200, std::string(300000, 'y'));
    server.answer("/files/err.txt", 500, "server broke");
    std::string files = server.url("/files/");
    {
        std::string list = base::cat(R"({"code":0,"materials":[{"url":")", files, R"(a.png"},{"url":")", server.url("/x/same.bin"),
                                     R"("},{"url":")", server.url("/y/same.bin"), R"("},{"url":")", files,
                                     R"(err.txt"},{"url":"noslash"},{"url":")", files, R"(.."},{"url":")", files,
                                     R"(..\\..\\evil.txt"},{"url":5},{"name":"no url"}]})");
        server.answer("/classroom/v1/chapter/ch/material/img,audio,video", 200, list);
    }
    start();
    rcs.DownLoad("ch", "co");
    rcs.Stop();  // the workers finish the jobs they took

    EXPECT_EQ(filesUnder(base), (std::vector<std::string>{"temp/resource/ch-co/a.png", "temp/resource/ch-co/err.txt",
                                                           "temp/resource/ch-co/same.bin"}));
    EXPECT_EQ(readFile(root / "ch-co" / "a.png"), kPng);
    EXPECT_EQ(readFile(root / "ch-co" / "err.txt"), "server broke");
    std::string same = readFile(root / "ch-co" / "same.bin");
    EXPECT_TRUE(same == std::string(200000, 'x') || same == std::string(300000, 'y')) << same.size() << " bytes";
    EXPECT_TRUE(log.has("下载资源失败: GET noslash")) << log.text();
    EXPECT_TRUE(log.has("refused material name")) << log.text();
    for (const std::string path : {"/classroom/v1/chapter/ch/material/img,audio,video", "/files/a.png"}) {
        SCOPED_TRACE(path);
        auto seen = server.seen();
        auto it = std::find_if(seen.begin(), seen.end(), [&](const testnet::SeenRequest& r) { return r.path == path; });
        ASSERT_NE(it, seen.end());
        EXPECT_EQ(it->values("Maxclassid"), std::vector<std::string>{"M1"});
        EXPECT_EQ(it->values("Classid"), std::vector<std::string>{"C1"});
        EXPECT_EQ(it->values("Lessonnum"), std::vector<std::string>{"7"});
        EXPECT_EQ(it->values("Client"), std::vector<std::string>{"warden"});
    }
}

TEST_F(Cache, HostileKeyFolderIsRefused) {
    LogCapture log;
    server.answer("/f/a.txt", 200, "A");
    std::string list = base::cat(R"({"materials":[{"url":")", server.url("/f/a.txt"), R"("}]})");
    const std::pair<std::string, std::string> cases[] = {{"a", "b/../../c"}, {"x\\..\\..", "c"}, {"C:", "x"}};
    for (const auto& [chapter, course] : cases)
        server.answer("/classroom/v1/chapter/" + chapter + "/material/img,audio,video", 200, list);
    start();
    for (const auto& [chapter, course] : cases) rcs.DownLoad(chapter, course);
    rcs.Stop();
    EXPECT_TRUE(filesUnder(base).empty());
    size_t refused = 0;
    for (const auto& m : log.messages()) refused += m.starts_with("refused material name");
    EXPECT_EQ(refused, std::size(cases)) << log.text();
}

TEST_F(Cache, ListAnswersThatQueueNothing) {
    struct Case {
        std::string body, logged;
        std::string printed = "";  // on standard output
    } cases[] = {
        // Only the line on standard output shows an empty list.
        {R"({"materials":[]})", "", "收到课程资源： {\"materials\":[]}\n"},
        {R"({"materials":null})", "返回null，退出"},
        {R"({"code":0})", "返回null，退出"},
        {R"(not json)", "解析返回数据错误，返回数据：not json, 错误数据："},
        {R"([1,2])", "解析返回数据错误，返回数据：[1,2], 错误数据："},
        {R"({"materials":{"url":"x"}})", "materials is not a list:"},
    };
    start();
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        LogCapture log;
        std::string chapter = "c" + std::to_string(i++);
        server.answer("/classroom/v1/chapter/" + chapter + "/material/img,audio,video", 200, c.body);
        testing::internal::CaptureStdout();
        rcs.DownLoad(chapter, "co");
        std::string printed = testing::internal::GetCapturedStdout();
        if (!c.printed.empty()) {
            EXPECT_EQ(printed, c.printed);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(log.has(c.logged)) << log.text();
        }
        EXPECT_FALSE(log.has("返回null") && c.logged.empty()) << log.text();
    }
    rcs.Stop();
    EXPECT_TRUE(filesUnder(base).empty());
}

TEST_F(Cache, CutDownloadLeavesTheOldCopyAndNoPart) {
    LogCapture log;
    testnet::RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + std::string(1000, 'n'));
    writeFile(root / "ch-co" / "video.mp4", "old copy");
    server.answer("/classroom/v1/chapter/ch/material/img,audio,video", 200,
                  base::cat(R"({"materials":[{"url":")", cut.url("/v/video.mp4"), R"("}]})"));
    start();
    rcs.DownLoad("ch", "co");
    rcs.Stop();
    EXPECT_TRUE(log.has("下载资源失败:")) << log.text();
    EXPECT_EQ(filesUnder(root), std::vector<std::string>{"ch-co/video.mp4"});
    EXPECT_EQ(readFile(root / "ch-co" / "video.mp4"), "old copy");
}

TEST_F(Cache, DownloadsNeverWriteThroughALink) {
    LogCapture log;
    fs::path outside = base / "outside";
    writeFile(outside / "secret.txt", "secret");
    writeFile(outside / "victim", "victim");
    fs::create_directory_symlink(outside, root / "l-k");
    writeFile(root / "k-k" / "old.txt", "old");
    fs::create_symlink(outside / "secret.txt", root / "k-k" / "a.bin");
    fs::create_symlink(outside / "victim", root / "k-k" / "b.bin.part");
    server.answer("/f/a.bin", 200, "AAA");
    server.answer("/f/b.bin", 200, "BBB");
    std::string list = base::cat(R"({"materials":[{"url":")", server.url("/f/a.bin"), R"("},{"url":")", server.url("/f/b.bin"), R"("}]})");
    server.answer("/classroom/v1/chapter/l/material/img,audio,video", 200, list);
    server.answer("/classroom/v1/chapter/k/material/img,audio,video", 200, list);
    start();
    rcs.DownLoad("l", "k");
    rcs.DownLoad("k", "k");
    rcs.Stop();

    EXPECT_EQ(filesUnder(outside), (std::vector<std::string>{"secret.txt", "victim"}));
    EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
    EXPECT_EQ(readFile(outside / "victim"), "victim");
    EXPECT_TRUE(log.has("创建资源文件异常：")) << log.text();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "k-k" / "a.bin")));
    EXPECT_EQ(readFile(root / "k-k" / "a.bin"), "AAA");
    EXPECT_EQ(readFile(root / "k-k" / "b.bin"), "BBB");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "k-k" / "b.bin.part")));
}

// The folders come with the server's answer: an unreachable material leaves no key folder, so
// the client hears that the chapter is not there rather than that one file is missing.
TEST_F(Cache, UnreachableMaterialLeavesNoKeyFolder) {
    LogCapture log;
    fs::remove(root);
    std::string dead = testnet::RawServer("").url("/f/gone.png");  // closed once the server is gone
    server.answer("/classroom/v1/chapter/ch/material/img,audio,video", 200,
                  base::cat(R"({"materials":[{"url":")", dead, R"("}]})"));
    server.answer("/classroom/v1/chapter/e/material/img,audio,video", 200,
                  base::cat(R"({"materials":[{"url":")", server.url("/f/empty.txt"), R"("}]})"));
    server.answer("/f/empty.txt", 200, "");
    start();
    rcs.DownLoad("ch", "co");
    rcs.DownLoad("e", "co");
    rcs.Stop();
    EXPECT_TRUE(log.has("下载资源失败:")) << log.text();
    EXPECT_FALSE(fs::exists(root / "ch-co"));
    net::LocalRequest req;
    req.query = {{"rcsKey", "ch-co"}, {"rcsName", "gone.png"}};
    net::LocalResponse res;
    rcs.GetResource(req, res);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "资源路径不存在");
    // An empty body still makes its file.
    EXPECT_TRUE(fs::is_regular_file(root / "e-co" / "empty.txt"));
}

// The root comes and goes under the running service: a temp folder that is made after the service
// starts, or a clean-up that removes the cache while it runs (Linux lets a held folder go). The
// next save job, or the next expiry scan, makes the root and holds the new folder.
TEST_F(Cache, ARootThatIsMissingIsMadeByTheNextJobOrScan) {
    server.answer("/f/a.txt", 200, "A");
    server.answer("/classroom/v1/chapter/ch/material/img,audio,video", 200,
                  base::cat(R"({"materials":[{"url":")", server.url("/f/a.txt"), R"("}]})"));
    const fs::path later = base / "later" / "resource";
    struct Case {
        std::string what;
        bool parentLater;  // else the root is removed once the start-up scan has run
        bool byScan;       // else by a save job
    } cases[] = {
        {"removed, then a save job", false, false},
        {"removed, then an expiry scan", false, true},
        {"parent made after start, then a save job", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = c.parentLater ? later : root;
        fs::remove_all(base / "later");
        fs::create_directories(root);
        LogCapture log;
        // A scan asks for the time once it holds the root.
        std::promise<void> scanned;
        std::atomic<bool> once{false};
        rcsManager::RcsOptions opt{c.byScan ? std::chrono::milliseconds(20) : std::chrono::hours(1), [&] {
                                       if (!once.exchange(true)) scanned.set_value();
                                       return int64_t(std::time(nullptr));
                                   }};
        rcsManager::RcsMng m(opt);
        m.Start(dir.string(), "0");
        ASSERT_GT(m.WaitBound(), 0) << log.text();
        if (c.parentLater) {
            ASSERT_TRUE(log.waitFor("扫描文件夹错误，err:")) << log.text();
            fs::create_directories(dir.parent_path());
        } else {
            ASSERT_EQ(scanned.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
            fs::remove_all(dir);
        }
        if (c.byScan) {
            EXPECT_TRUE(log.waitFor("cache folder opened: " + dir.string())) << log.text();
        } else {
            m.DownLoad("ch", "co");
        }
        m.Stop();  // the workers finish the jobs they took
        EXPECT_TRUE(fs::is_directory(dir)) << log.text();
        if (c.byScan) continue;
        EXPECT_EQ(readFile(dir / "ch-co" / "a.txt"), "A") << log.text();
        net::LocalRequest req;
        req.query = {{"rcsKey", "ch-co"}, {"rcsName", "a.txt"}};
        net::LocalResponse res;
        m.GetResource(req, res);
        EXPECT_EQ(res.status, 200);
    }
}

// Another process cuts a material short while its ranges are sent: the answer ends early (an empty
// piece), and the process goes on. A piece read through a mapping of the lost part would end it.
TEST_F(Cache, AMaterialCutShortWhileItIsSentEndsTheAnswerNotTheProcess) {
    const size_t size = 8 << 20;
    writeFile(root / "k1-c1" / "cut.mp4", std::string(size, 'v'));
    ASSERT_TRUE(rcs.OpenRoot(root.string()));
    net::LocalRequest req;
    req.method = "GET";
    req.query = {{"rcsKey", "k1-c1"}, {"rcsName", "cut.mp4"}};
    net::LocalResponse res;
    rcs.GetResource(req, res);
    ASSERT_EQ(res.status, 200);
    ASSERT_TRUE(res.stream);
    EXPECT_EQ(res.stream->read(0, 4096).size(), 4096u);
    fs::resize_file(root / "k1-c1" / "cut.mp4", 4096);
    // Copied, as the connection copies a piece into its write.
    EXPECT_EQ(std::string(res.stream->read(size - 4096, 4096)), "");
    EXPECT_EQ(std::string(res.stream->read(4096, 4096)), "");
}

TEST(CacheRegistry, RootFromTheKeyInEitherView) {
    fs::path dir = fs::temp_directory_path() / ("halden-rcsreg-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // A root without a folder before it lies in the working folder, where start-up makes it.
    fs::path was = fs::current_path();
    fs::current_path(dir);
    struct Case {
        std::string file, log64, log32, root;
    } cases[] = {
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n\"temp path\"=\"/srv/t64/\"\n", "", "",
         "/srv/t64/resource"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n", "", "", "resource"},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\other]\n", "64位注册表取失败， err：", "32位注册表取失败， err：", ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::path reg = dir / ("r" + std::to_string(i++) + ".reg");
        std::ofstream(reg) << "Windows Registry Editor Version 5.00\n\n" << c.file;
        ::setenv("HALDEN_REGISTRY", reg.c_str(), 1);
        LogCapture log;
        rcsManager::RcsMng m(rcsManager::RcsOptions{std::chrono::hours(1)});
        config::SysConf.ListenAddress = "127.0.0.1";
        m.Init("0");
        EXPECT_EQ(m.insPaht, c.root);
        if (!c.root.empty()) {
            EXPECT_TRUE(log.has("初始化缓存目录，path： " + c.root)) << log.text();
            EXPECT_FALSE(log.has("64位注册表取失败")) << log.text();
        } else {
            EXPECT_TRUE(log.has(c.log64)) << log.text();
            EXPECT_TRUE(log.has(c.log32)) << log.text();
            EXPECT_EQ(m.WaitBound(), 0);
        }
        m.Stop();
    }
    ::unsetenv("HALDEN_REGISTRY");
    fs::current_path(was);
    fs::remove_all(dir);
}
