/*
 * Turns the command line into a settings path, the path into a parsed file, and the file into the
 * process-wide records. Init drives that chain and ends the process when a step fails; Apply only
 * fills the records and can run alone on a parsed file. System, snapshot and cloudlog values are
 * read whatever the role, the rest depends on clientType. Most missing values become empty text,
 * while a few settings keep their built-in defaults. The records are written without a lock, so
 * this has to finish before other threads read them.
 */
#include "config/config.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "base/log.h"
#include "base/strings.h"
#include "config/options.h"
#include "config/regConfig.h"
#include "net/peerProtocol.h"
#include "os/adminEvents.h"
#include "os/paths.h"

namespace config {

namespace {

// Decimal integer with an optional sign; 0 for anything else.
int64_t toInt(const std::string& s) {
    // from_chars takes a minus but no plus, so the plus is removed by hand; "+-5" is refused here,
    // since it would otherwise read as -5.
    std::string_view v = s;
    if (!v.empty() && v[0] == '+') {
        v.remove_prefix(1);
        if (!v.empty() && v[0] == '-') return 0;
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be used up: "12x" and a number too large for 64 bits both give 0, so a
    // caller that must tell a real 0 from bad text has to look at the text itself.
    return ec == std::errc() && p == v.data() + v.size() ? n : 0;
}

// The pieces of a list, trimmed, empty ones left out.
std::vector<std::string> splitList(const std::string& s, char sep) {
    // With ";" as the separator, " a ;; b" gives "a" and "b".
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = s.find(sep, at);
        auto piece = base::trim(std::string_view(s).substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (!piece.empty()) out.emplace_back(piece);
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

void stderrText(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

void applyPeers(const IniFile& ini) {
    // Starts from the defaults, so that a second Apply does not add its hosts to those of the
    // first.
    PeerConf = PeersConf{};
    PeerConf.Share = base::iequals(base::trim(ini.String("peers", "share")), "on");
    const std::string all = ini.String("peers", "hosts");
    for (std::string_view rest = all; !rest.empty();) {
        size_t comma = rest.find(',');
        std::string host(base::trim(rest.substr(0, comma)));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (host.empty()) continue;
        // The LAN program's own rule: it hears no other address.
        (net::peer::lanAddress(host) ? PeerConf.Hosts : PeerConf.RefusedHosts).push_back(host);
    }
    // trim gives a view: the value it looks into must outlive it.
    const std::string port = ini.String("peers", "port");
    if (auto v = base::trim(port); !v.empty()) {
        int64_t n = toInt(std::string(v));
        // A port outside 1 to 65535, or text that is no number, keeps the default: "70000" leaves
        // 25507.
        if (n > 0 && n <= 65535) PeerConf.Port = uint16_t(n);
    }
    const std::string user = ini.String("peers", "user");
    if (auto u = base::trim(user); !u.empty()) PeerConf.User = std::string(u);
}

}  // namespace

std::string DefaultPath(const std::string& root) { return root + os::kSep + "setting.ini"; }

std::string Apply(const IniFile& ini) {
    std::string role = ini.String("system", "clientType");
    // An empty value counts as missing, so the loopback default stays in place.
    if (auto la = ini.Get("system", "listenAddress"); la && !la->empty()) SysConf.ListenAddress = *la;
    SysConf.AllowedOrigins = ini.String("system", "allowedOrigins");
    SysConf.TrustedSenderFolders = splitList(ini.String("system", "trustedSenderFolders"), ';');
    SysConf.CheckedCommands = splitList(ini.String("system", "checkedCommands"), ',');

    SnapConf.Endpoint = ini.String("snapshot", "endpoint");
    SnapConf.BucketName = ini.String("snapshot", "bucketName");
    SnapConf.AccessKeyId = ini.String("snapshot", "accessKeyId");
    SnapConf.AccessKeySecret = ini.String("snapshot", "accessKeySecret");
    SnapConf.PublicUrl = ini.String("snapshot", "publicUrl");
    SnapConf.SignVersion = ini.String("snapshot", "signVersion");
    SnapConf.Region = ini.String("snapshot", "region");
    TrackConf.TrackEndpoint = ini.String("cloudlog", "trackEndpoint");
    TrackConf.TrackLogstore = ini.String("cloudlog", "trackLogstore");

    // The match is exact and case-sensitive: "Student" does not enter this branch.
    if (role == kStudent) {
        Storage.BucketName = ini.String("storage", "bucketName");
        Storage.ObjectPath = ini.String("storage", "objectPath");
        Storage.Endpoint = ini.String("storage", "endpoint");
        Storage.ReportURL = ini.String("storage", "reportUrl");
        Storage.ResourcePrefix = ini.String("storage", "resourcePrefix");
        Storage.JobTime = toInt(ini.String("storage", "jobTime"));
        Storage.SnapSendUrl = ini.String("storage", "snapSendUrl");
        Storage.AccessKeyId = ini.String("storage", "accessKeyId");
        Storage.AccessKeySecret = ini.String("storage", "accessKeySecret");
        Storage.SignVersion = ini.String("storage", "signVersion");
        Storage.Region = ini.String("storage", "region");
        // Missing, negative or not a number: the defaults.
        if (auto v = ini.Get("storage", "multipartThreshold"); v && !base::trim(*v).empty()) {
            int64_t mib = toInt(std::string(base::trim(*v)));
            // The upper bound of 2^20 MiB keeps the shift within 2^40 bytes. toInt gives 0 for bad
            // text too, so a zero is taken only when the text is exactly "0": "64" gives 67108864
            // bytes, "0" turns parts off, "abc" leaves the default.
            if (mib >= 0 && mib <= (int64_t(1) << 20) && (mib > 0 || base::trim(*v) == "0"))
                Storage.MultipartThreshold = uint64_t(mib) << 20;
        }
        if (auto v = ini.Get("storage", "classUploadKbps"); v && !base::trim(*v).empty()) {
            int64_t kbps = toInt(std::string(base::trim(*v)));
            // Clamped before the range check below, so 20000000 is logged and stored as 10000000,
            // while "-5" or "fast" leaves 2048.
            if (kbps > kMaxClassUploadKbps) {
                base::log::println("storage classUploadKbps", kbps, "is above", kMaxClassUploadKbps, "; that is used");
                kbps = kMaxClassUploadKbps;
            }
            if (kbps >= 0 && (kbps > 0 || base::trim(*v) == "0")) Storage.ClassUploadKbps = kbps;
        }
        ServerConf.Domain = ini.String("Server", "domain");
        applyPeers(ini);
        ReadRegConfs(false);
        return std::string(kStudent);
    }
    if (role == kTeacher) {
        GCConf.RtiDomain = ini.String("greenscreen", "rtiDomain");
        ReadRegConfs(true);
        return std::string(kTeacher);
    }
    // A missing or unknown role is returned as teacher, but on this path RtiDomain and the
    // registry records are not filled.
    return std::string(kTeacher);
}

std::string Init(const std::string& root, std::span<const std::string> args, const std::string& program) {
    const std::string def = DefaultPath(root);
    // The default path goes in as the starting value and comes back in Options unless -config
    // replaces it.
    auto parsed = ParseOptions(args, def);
    if (auto* err = std::get_if<OptionsError>(&parsed)) {
        stderrText(err->message + "\n" + Usage(program, def));
        std::exit(2);
    }
    const std::string path = std::get<Options>(parsed).config;
    SettingsPath = path;
    auto ini = IniFile::Load(path);
    if (!ini) {
        const std::string msg =
            "LoadConfiguration: Error: Could not open " + base::quote(path) + " for reading: " + ini.error().text;
        stderrText(msg + "\n");
        os::reportEvent(os::EventKind::error, msg);
        std::exit(1);
    }
    return Apply(*ini);
}

}  // namespace config
