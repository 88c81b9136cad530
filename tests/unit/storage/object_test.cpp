// The object-storage client: addresses, content types, error texts, and puts whose signatures the
// official SDK's signer (inside the stand-in object store) accepts or refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "base/crc64.h"
#include "biz/storage/object.h"
#include "integration/programRun.h"
#include "support/ossStandin.h"

using testing_support::OssStandin;
using testing_support::readFile;

namespace {

// Checks how the client builds and signs requests, then whether a store accepts them. The
// OssObject tests work in memory: Client::New vets endpoint, credentials and region, GetBucket
// vets the name, and signedPut returns a request whose address and headers can be read without
// sending it. The OssPut tests send real files to a store started for each test, and compare the
// stored object or the error text. This helper ignores case in header names and returns the first
// match.
std::string header(const os::HttpRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (base::iequals(n, name)) return v;
    // A visible marker instead of an empty string, so a failed check shows that the header was
    // absent and not blank.
    return "<none>";
}

}  // namespace

TEST(OssObject, AddressesArePathStyleOnlyForIpAndLocalhost) {
    // The key "a b/名.wav" shows the encoding: the space becomes %20, 名 becomes its three UTF-8
    // bytes, and the slash stays. An endpoint without a scheme gets http, and the host is
    // lowercased and loses its trailing slash. An IP address cannot take the bucket as a
    // subdomain, so there the bucket opens the path.
    struct Case {
        const char* endpoint;
        const char* url;
    } cases[] = {
        {"https://oss-cn-hangzhou.aliyuncs.com", "https://files.oss-cn-hangzhou.aliyuncs.com/a%20b/%E5%90%8D.wav"},
        {"oss-cn-beijing.aliyuncs.com", "http://files.oss-cn-beijing.aliyuncs.com/a%20b/%E5%90%8D.wav"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/files/a%20b/%E5%90%8D.wav"},
        {"http://LocalHost:9000/", "http://localhost:9000/files/a%20b/%E5%90%8D.wav"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // The region is given because the local endpoints name none, and without it New would
        // refuse them under the default signature version.
        auto client = storage::oss::Client::New(c.endpoint, "id", "secret", {"", "cn-x"});
        ASSERT_TRUE(client) << client.error().text;
        auto bucket = client->GetBucket("files");
        ASSERT_TRUE(bucket) << bucket.error().text;
        auto req = bucket->signedPut("a b/名.wav", "md5", "audio/wav", std::chrono::system_clock::now());
        ASSERT_TRUE(req) << req.error().text;
        EXPECT_EQ(req->url, c.url);
    }
}

TEST(OssObject, RegionComesFromTheEndpointOrTheSetting) {
    // The slash before the region and the text after it pin the whole name: "cn-shanghai-internal"
    // would not match "/cn-shanghai/oss". The third row shows that a region in the settings wins
    // over the one in the endpoint.
    struct Case {
        const char* endpoint;
        const char* region;
        const char* credentialPart;  // empty: refused
    } cases[] = {
        {"https://oss-cn-hangzhou.aliyuncs.com", "", "/cn-hangzhou/oss/aliyun_v4_request,"},
        {"https://oss-cn-shanghai-internal.aliyuncs.com", "", "/cn-shanghai/oss/aliyun_v4_request,"},
        {"https://oss-cn-hangzhou.aliyuncs.com", "ap-southeast-1", "/ap-southeast-1/oss/aliyun_v4_request,"},
        {"http://127.0.0.1:9000", "cn-local", "/cn-local/oss/aliyun_v4_request,"},
        {"http://127.0.0.1:9000", "", ""},
        {"https://files.example.com", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.endpoint) + " " + c.region);
        auto client = storage::oss::Client::New(c.endpoint, "id", "secret", {"", c.region});
        // An empty expectation means New itself must fail, with the region named in the error, so
        // a bad setting shows before any request is signed.
        if (!*c.credentialPart) {
            ASSERT_FALSE(client);
            EXPECT_NE(client.error().text.find("region"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(client) << client.error().text;
        auto req = client->GetBucket("files")->signedPut("k", "m", "t", std::chrono::system_clock::now());
        ASSERT_TRUE(req);
        EXPECT_NE(header(*req, "Authorization").find(c.credentialPart), std::string::npos) << header(*req, "Authorization");
    }
    // V1 needs no region.
    EXPECT_TRUE(storage::oss::Client::New("http://127.0.0.1:9000", "id", "secret", {"1", ""}));
}

TEST(OssObject, BadEndpointsAndBucketNamesAreRefused) {
    EXPECT_FALSE(storage::oss::Client::New("ftp://oss-cn-hangzhou.aliyuncs.com", "id", "s"));
    EXPECT_FALSE(storage::oss::Client::New("", "id", "s"));
    EXPECT_FALSE(storage::oss::Client::New("https://oss-cn-hangzhou.aliyuncs.com", "", ""));
    auto client = storage::oss::Client::New("https://oss-cn-hangzhou.aliyuncs.com", "id", "s");
    ASSERT_TRUE(client);
    // The name becomes part of the host or the path, so a dot or slash in it could change where a
    // request goes. The other names are empty, too short, in upper case or start with a hyphen.
    for (const char* name : {"", "ab", "Files", "a/b", "evil.host", "-files"}) EXPECT_FALSE(client->GetBucket(name)) << name;
}

TEST(OssObject, ContentTypeFollowsTheExtension) {
    // "x/b.PNG" shows that case does not matter. In "dir.v2/noext" the dot belongs to the folder,
    // so the file counts as having no extension and gets the general binary type.
    const std::pair<const char*, const char*> cases[] = {
        {"a.wav", "audio/wav"},   {"x/b.PNG", "image/png"}, {"c.jpg", "image/jpeg"},
        {"d.dmp", "application/octet-stream"}, {"noext", "application/octet-stream"},
        {"dir.v2/noext", "application/octet-stream"}, {"e.txt", "text/plain"},
    };
    for (auto [name, type] : cases) EXPECT_EQ(storage::oss::contentTypeOf(name), type) << name;
}

TEST(OssObject, ErrorTextCarriesTheServiceCodeAndMessage) {
    os::HttpResponse res;
    res.status = 403;
    res.body = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>You &amp; me &lt;no&gt;</Message>"
               "<RequestId>R1</RequestId></Error>";
    EXPECT_EQ(storage::oss::errorText("put object \"k\"", res),
              "put object \"k\": status 403, AccessDenied: You & me <no> (RequestId R1)");
    // The same response is used again with a body that is not XML. Only the status is reported
    // then, and the raw body stays out of the text.
    res.status = 502;
    res.body = "bad gateway";
    EXPECT_EQ(storage::oss::errorText("put", res), "put: status 502");
}

// gtest builds a new fixture for each test, so objects and output left by one test are not seen by
// the next.
class OssPut : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a store
        // that did not start.
        ASSERT_TRUE(standin.started()) << standin.output();
        local = standin.dir() / "local";
        std::filesystem::create_directories(local);
    }
    std::string write(const std::string& name, const std::string& content) {
        auto p = local / name;
        // The stream closes with this statement, so the file is complete when its path is
        // returned. A second call with the same name replaces the content.
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
    OssStandin standin;
    std::filesystem::path local;
};

TEST_F(OssPut, SignaturesOfBothVersionsAreAcceptedByTheSdkSigner) {
    // Each key is put under both signature versions. The spaces, brackets and non-ASCII letters
    // make the signer and the client agree on the encoded path, and the empty files cover a body
    // of zero bytes. Where there is content it differs between the versions, so an object left by
    // the earlier put cannot pass for the later one.
    struct Case {
        const char* version;
        std::string key, content;
    } cases[] = {
        {"", "classroom/A/B/audios/A-B-rest.wav", "RIFF small"},
        {"1", "classroom/A/B/audios/A-B-rest.wav", "RIFF small v1"},
        {"", "classroom/dumps/empty.dmp", ""},
        {"1", "classroom/dumps/empty.dmp", ""},
        {"", "classroom/imgs/two words 名字 (1).png", "png bytes"},
        {"1", "classroom/imgs/two words 名字 (1).png", "png bytes v1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("version '") + c.version + "' " + c.key);
        auto client = storage::oss::Client::New(standin.url(), OssStandin::kId, OssStandin::kSecret, {c.version, OssStandin::kRegion});
        ASSERT_TRUE(client) << client.error().text;
        auto bucket = client->GetBucket("classroom-files");
        ASSERT_TRUE(bucket);
        auto file = write("f" + std::to_string(n++) + ".bin", c.content);
        auto ok = bucket->PutObjectFromFile(c.key, file);
        ASSERT_TRUE(ok) << ok.error().text << "\n" << standin.output();
        EXPECT_EQ(readFile(standin.object("classroom-files", c.key)), c.content);
    }
}

TEST_F(OssPut, WrongSecretIsRefusedWithTheServiceErrorAndNoSecretInTheText) {
    const std::string wrong = "WrongSecretWrongSecretWrong123";
    for (const char* version : {"", "1"}) {
        SCOPED_TRACE(version);
        auto client = storage::oss::Client::New(standin.url(), OssStandin::kId, wrong, {version, OssStandin::kRegion});
        ASSERT_TRUE(client);
        auto file = write("x.wav", "data");
        auto ok = client->GetBucket("classroom-files")->PutObjectFromFile("k/x.wav", file);
        ASSERT_FALSE(ok);
        EXPECT_NE(ok.error().text.find("status 403, SignatureDoesNotMatch: The request signature we calculated"),
                  std::string::npos)
            << ok.error().text;
        // The error text may reach a log, so the secret must not appear in it.
        EXPECT_EQ(ok.error().text.find(wrong), std::string::npos);
        // A refused put must leave no object behind, not even an empty one.
        EXPECT_FALSE(std::filesystem::exists(standin.object("classroom-files", "k/x.wav")));
    }
}

TEST_F(OssPut, ARegionOtherThanTheServicesIsRefused) {
    // The id and secret are right, so the region alone causes the refusal: it is part of what a
    // version 4 signature covers, and the store computes its own with another region.
    auto client = storage::oss::Client::New(standin.url(), OssStandin::kId, OssStandin::kSecret, {"", "cn-elsewhere"});
    ASSERT_TRUE(client);
    auto ok = client->GetBucket("classroom-files")->PutObjectFromFile("k/y.wav", write("y.wav", "y"));
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().text.find("SignatureDoesNotMatch"), std::string::npos) << ok.error().text;
}

TEST_F(OssPut, MissingLocalFileIsAnErrorAndNothingIsSent) {
    auto client = storage::oss::Client::New(standin.url(), OssStandin::kId, OssStandin::kSecret, {"", OssStandin::kRegion});
    ASSERT_TRUE(client);
    auto ok = client->GetBucket("classroom-files")->PutObjectFromFile("k/z.wav", (local / "absent.wav").string());
    ASSERT_FALSE(ok);
    EXPECT_NE(ok.error().text.find("absent.wav"), std::string::npos);
    // The key ends in "z.wav" while the local file is "absent.wav", so a match in the store's
    // output could only come from a request for this key.
    EXPECT_EQ(standin.output().find("z.wav"), std::string::npos);
}

// The store's CRC-64 of the object checks it end to end; without one the ETag alone decides.
TEST_F(OssPut, TheStoresCrc64MustBeTheFilesWhenItIsSent) {
    auto client = storage::oss::Client::New(standin.url(), OssStandin::kId, OssStandin::kSecret, {"", OssStandin::kRegion});
    ASSERT_TRUE(client);
    auto bucket = client->GetBucket("classroom-files");
    const std::string content(300000, 'c');
    const std::string file = write("crc.bin", content);
    // The start of the key selects how the store answers: "fault/crc/" returns a wrong CRC-64 and
    // "crc-form/none/" returns none. A missing value is accepted for a single put, unlike for an
    // upload in parts, where it is an error.
    const struct {
        const char* key;
        std::string error;  // empty: stored and confirmed
    } cases[] = {
        {"k/crc.bin", ""},
        {"crc-form/none/crc.bin", ""},
        {"fault/crc/crc.bin", "the store's CRC-64 1234567890123456789 is not the CRC-64 " +
                                  std::to_string(base::crc64(content)) + " of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto ok = bucket->PutObjectFromFile(c.key, file);
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a successful result.
            EXPECT_TRUE(ok) << ok.error().text;
        } else {
            ASSERT_FALSE(ok);
            EXPECT_NE(ok.error().text.find(c.error), std::string::npos) << ok.error().text;
        }
    }
}
