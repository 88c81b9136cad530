/*
 * Feeds INI text to config::Apply and checks the role it returns and the global settings it fills.
 * parse turns text into an IniFile, withRole puts a client type into a sample with many sections,
 * and reset puts seven config globals back to their defaults. Those globals outlive a test, so
 * each test resets before it applies, and the table tests do so for every case.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/logCapture.h"

namespace {
config::IniFile parse(const std::string& text) {
    auto r = config::IniFile::Parse(text);
    EXPECT_TRUE(r);
    return *r;
}

// RegConfs is not among the globals put back here, so a test that depends on registry records has
// to clear it itself.
void reset() {
    config::Storage = {};
    config::ServerConf = {};
    config::GCConf = {};
    config::SnapConf = {};
    config::TrackConf = {};
    config::SysConf = {};
    config::PeerConf = {};
}

// The remark after the folders is cut off because a blank stands before its semicolon, while the
// semicolons inside the list stay and separate its items. The doubled separators in
// trustedSenderFolders and checkedCommands give empty items, which must be dropped rather than
// kept as an empty folder or command.
const char* kAllSections = R"(
[system]
clientType = %s
listenAddress = 0.0.0.0
allowedOrigins = https://class.example, null
trustedSenderFolders = /opt/site tools;;/srv/classroom/ ; a remark, not a folder
checkedCommands = login,, initLive
[snapshot]
endpoint = https://snap.example
bucketName = snaps
accessKeyId = SNAPKEYID0123456
accessKeySecret = snapsecret0123456789012345678
publicUrl = https://snaps.example/
[cloudlog]
trackEndpoint = http://track.example
trackLogstore = store
[storage]
bucketName = up
objectPath = classroom
endpoint = https://up.example
reportUrl = r
resourcePrefix = p
jobTime = 15
snapSendUrl = http://biz/snap
accessKeyId = UPKEYID012345678
accessKeySecret = upsecret0123456789012345678901
[Server]
domain = http://biz:8080 ; business server
[greenscreen]
rtiDomain = http://rti
)";

std::string withRole(const std::string& role) {
    std::string t = kAllSections;
    t.replace(t.find("%s"), 2, role);
    return t;
}
}  // namespace

TEST(Config, StudentReadsStorageAndServer) {
    reset();
    EXPECT_EQ(config::Apply(parse(withRole("student"))), "student");
    EXPECT_EQ(config::Storage.BucketName, "up");
    EXPECT_EQ(config::Storage.ObjectPath, "classroom");
    EXPECT_EQ(config::Storage.JobTime, 15);
    EXPECT_EQ(config::Storage.AccessKeySecret, "upsecret0123456789012345678901");
    EXPECT_EQ(config::ServerConf.Domain, "http://biz:8080");
    EXPECT_EQ(config::SnapConf.PublicUrl, "https://snaps.example/");
    EXPECT_EQ(config::TrackConf.TrackLogstore, "store");
    // The sample does have a [greenscreen] section; the field stays empty because a student does
    // not read it.
    EXPECT_EQ(config::GCConf.RtiDomain, "");
    EXPECT_EQ(config::SysConf.ListenAddress, "0.0.0.0");
    EXPECT_EQ(config::SysConf.AllowedOrigins, "https://class.example, null");
    EXPECT_EQ(config::SysConf.TrustedSenderFolders, (std::vector<std::string>{"/opt/site tools", "/srv/classroom/"}));
    EXPECT_EQ(config::SysConf.CheckedCommands, (std::vector<std::string>{"login", "initLive"}));
}

// The role must match exactly, including case. Student with a capital is reported as teacher yet
// gets neither the student's storage and server settings nor the teacher's greenscreen domain, so
// the returned role alone does not tell which sections were read.
TEST(Config, RoleDecidesWhatIsRead) {
    struct Case {
        std::string role, want;
        bool storage, greenscreen;
    } cases[] = {
        {"student", "student", true, false},
        {"teacher", "teacher", false, true},
        {"Student", "teacher", false, false},
        {"", "teacher", false, false},
        {"admin", "teacher", false, false},
    };
    for (auto& c : cases) {
        reset();
        EXPECT_EQ(config::Apply(parse(withRole(c.role))), c.want) << c.role;
        EXPECT_EQ(!config::Storage.BucketName.empty(), c.storage) << c.role;
        EXPECT_EQ(!config::ServerConf.Domain.empty(), c.storage) << c.role;
        EXPECT_EQ(!config::GCConf.RtiDomain.empty(), c.greenscreen) << c.role;
        // Every role reads the snapshot and log-service targets.
        EXPECT_EQ(config::SnapConf.BucketName, "snaps") << c.role;
        EXPECT_EQ(config::TrackConf.TrackEndpoint, "http://track.example") << c.role;
    }
}

// The whole value must be a number with at most one sign: 5x and +-5 give 0 rather than 5 or -5.
// The blanks around 7 do not matter, since the parser trims values.
TEST(Config, JobTimeIsZeroUnlessADecimalInteger) {
    struct Case {
        std::string value;
        int64_t want;
    } cases[] = {{"5", 5}, {"+5", 5}, {"-3", -3}, {"5x", 0}, {"", 0}, {"x", 0}, {"+-5", 0}, {" 7 ", 7}};
    for (auto& c : cases) {
        reset();
        config::Apply(parse("[system]\nclientType=student\n[storage]\njobTime=" + c.value + "\n"));
        EXPECT_EQ(config::Storage.JobTime, c.want) << c.value;
    }
}

// The same value is tried on both keys to show where they differ. The threshold is given in MiB
// and stored in bytes, so 16 becomes 16 << 20 = 16777216. A number too large for it falls back to
// 64 MiB, while the class cap is held at 10000000. Zero is a setting of its own for both and does
// not mean the default.
TEST(Config, UploadThresholdAndClassCapTakeWholeNumbersOrTheirDefaults) {
    struct Case {
        std::string value;
        uint64_t threshold;  // bytes
        int64_t kbps;
    } cases[] = {
        {"", 64u << 20, 2048},   {"0", 0, 0},     {"16", 16u << 20, 16}, {"-1", 64u << 20, 2048},
        {"x", 64u << 20, 2048},  {"99999999999", 64u << 20, 10000000}, {"10000000", 64u << 20, 10000000},
    };
    for (auto& c : cases) {
        reset();
        config::Apply(parse("[system]\nclientType=student\n[storage]\nmultipartThreshold=" + c.value +
                            "\nclassUploadKbps=" + c.value + "\n"));
        EXPECT_EQ(config::Storage.MultipartThreshold, c.threshold) << c.value;
        EXPECT_EQ(config::Storage.ClassUploadKbps, c.kbps) << c.value;
    }
}

// A cap above 10 Gbit/s is logged and that is used: the rate in bytes a second can no longer
// overflow into a crawl.
TEST(Config, AClassCapAboveTheBoundIsLoggedAndBounded) {
    reset();
    testing_support::LogCapture log;
    // At 1000 bits per kilobit this value is 18446744073709552000, just past 2^64, and unsigned
    // 64-bit arithmetic would leave 384.
    config::Apply(parse("[system]\nclientType=student\n[storage]\nclassUploadKbps=18446744073709552\n"));
    EXPECT_EQ(config::Storage.ClassUploadKbps, 10000000);
    EXPECT_TRUE(log.has("storage classUploadKbps 18446744073709552 is above 10000000")) << log.text();
}

TEST(Config, MissingKeysGiveEmptyTextsAndTheDefaultListenAddress) {
    reset();
    EXPECT_EQ(config::Apply(parse("[system]\nclientType=student\n")), "student");
    EXPECT_EQ(config::Storage.Endpoint, "");
    EXPECT_EQ(config::ServerConf.Domain, "");
    EXPECT_EQ(config::SysConf.ListenAddress, "127.0.0.1");
}

// share is on for the word on in either case, while yes leaves it off. A port above 65535 falls
// back to 25507. Hosts keep their order within the accepted and the refused list; a part above
// 255, a leading zero, a name or a missing part means refused. Empty items land in neither list.
TEST(Config, PeersSectionIsOffUnlessSaidAndKeepsOnlyPrivateAndLinkLocalHosts) {
    struct Case {
        std::string section;
        bool share;
        std::vector<std::string> hosts, refused;
        uint16_t port;
        std::string user;  // empty: not named, the agent picks the account
    } cases[] = {
        {"", false, {}, {}, 25507, ""},
        {"[peers]\nshare = on\n", true, {}, {}, 25507, ""},
        {"[peers]\nshare = ON\nport = 26000\nuser = halden\n", true, {}, {}, 26000, "halden"},
        {"[peers]\nshare = on\nuser =  \n", true, {}, {}, 25507, ""},
        {"[peers]\nshare = yes\nport = 70000\n", false, {}, {}, 25507, ""},
        {"[peers]\nshare=on\nhosts = 10.0.0.5, 192.168.1.20,,10.0.0.256, pc7, 010.1.1.1 ,1.2.3\n", true,
         {"10.0.0.5", "192.168.1.20"}, {"10.0.0.256", "pc7", "010.1.1.1", "1.2.3"}, 25507, ""},
        // The edges of the private and link-local ranges; public, loopback, multicast and
        // broadcast addresses are left out, and the rest of the list stays.
        {"[peers]\nshare=on\nhosts = 8.8.8.8, 10.255.255.255, 172.16.0.1, 172.31.255.254, 172.15.255.255, 172.32.0.1,"
         " 192.168.0.1, 192.169.0.1, 169.254.3.4, 169.253.1.1, 127.0.0.1, 0.0.0.0, 224.0.0.1, 255.255.255.255, 11.0.0.1\n",
         true,
         {"10.255.255.255", "172.16.0.1", "172.31.255.254", "192.168.0.1", "169.254.3.4"},
         {"8.8.8.8", "172.15.255.255", "172.32.0.1", "192.169.0.1", "169.253.1.1", "127.0.0.1", "0.0.0.0", "224.0.0.1",
          "255.255.255.255", "11.0.0.1"},
         25507, ""},
    };
    for (auto& c : cases) {
        reset();
        config::Apply(parse("[system]\nclientType=student\n" + c.section));
        EXPECT_EQ(config::PeerConf.Share, c.share) << c.section;
        EXPECT_EQ(config::PeerConf.Hosts, c.hosts) << c.section;
        EXPECT_EQ(config::PeerConf.RefusedHosts, c.refused) << c.section;
        EXPECT_EQ(config::PeerConf.Port, c.port) << c.section;
        EXPECT_EQ(config::PeerConf.User, c.user) << c.section;
    }
    // The teacher role has no material cache to share.
    reset();
    // Share was on after the last table case, so without the reset that leftover could be mistaken
    // for the result of this Apply.
    config::Apply(parse("[system]\nclientType=teacher\n[peers]\nshare=on\n"));
    EXPECT_FALSE(config::PeerConf.Share);
}
