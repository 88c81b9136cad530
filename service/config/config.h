#pragma once
// The settings records, filled once at start from setting.ini and read-only afterwards.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/iniFile.h"

namespace config {

struct StorageConf {
    std::string BucketName;
    std::string ObjectPath;
    std::string Endpoint;
    std::string ReportURL;
    std::string ResourcePrefix;
    int64_t JobTime = 0;  // minutes
    std::string RunPath;  // the program folder, not from the file
    std::string SnapSendUrl;
    std::string AccessKeyId;
    std::string AccessKeySecret;  // never logged
    std::string SignVersion;      // "1": V1 signatures; otherwise V4
    std::string Region;           // V4 region when the endpoint host does not name it
    // Files of this size or more go up in parts, resumed after a cut; 0: every file in one PUT.
    // The file gives it in MiB.
    uint64_t MultipartThreshold = uint64_t(64) << 20;
    uint64_t MultipartPartSize = uint64_t(8) << 20;  // not in the file
    // The cap of the uploads while a class is on, in kbit/s; 0: no cap. At most kMaxClassUploadKbps.
    int64_t ClassUploadKbps = 2048;
};

// The highest class cap taken from the file (10 Gbit/s); a higher value is logged and this used.
inline constexpr int64_t kMaxClassUploadKbps = 10'000'000;

struct ServerConfig {
    std::string Domain;
};

struct GCConfig {
    std::string RtiDomain;
};

struct SnapshotConf {
    std::string Endpoint;
    std::string BucketName;
    std::string AccessKeyId;
    std::string AccessKeySecret;  // never logged
    std::string PublicUrl;
    std::string SignVersion;
    std::string Region;
};

struct CloudLogConf {
    std::string TrackEndpoint;
    std::string TrackLogstore;
};

// Settings of the service itself.
struct SystemConf {
    std::string ListenAddress = "127.0.0.1";  // address of the local endpoints (datagrams, HTTP)
    // Comma-separated origins of the sites whose pages may call the local HTTP routes that change
    // state, besides the loopback; "*" for every origin, "null" only when listed.
    std::string AllowedOrigins;
    // Folders whose programs may send the privileged commands, besides the install folders of the
    // role's applications (trustedSenderFolders, ";" between folders).
    std::vector<std::string> TrustedSenderFolders;
    // Commands checked like "updateSoftware" (checkedCommands, "," between names).
    std::vector<std::string> CheckedCommands;
};

// Sharing the chapter's materials with the other PCs of the classroom (student role). Off, the
// material cache works alone and nothing of it listens beyond the loopback.
struct PeersConf {
    bool Share = false;
    // Private or link-local IPv4 addresses of classroom PCs that introduce peers: the LAN program
    // hears no other.
    std::vector<std::string> Hosts;
    std::vector<std::string> RefusedHosts;  // the other entries of hosts
    uint16_t Port = 25507;                  // TCP of the LAN server, UDP of discovery
    // The account the LAN program runs under (Linux); empty when the settings name none, and the
    // agent picks one (peers/lanProgram.h).
    std::string User;
};

// Process-wide and never destroyed: tasks read them until the process ends.
inline StorageConf& Storage = *new StorageConf;
inline ServerConfig& ServerConf = *new ServerConfig;
inline GCConfig& GCConf = *new GCConfig;
inline SnapshotConf& SnapConf = *new SnapshotConf;
inline CloudLogConf& TrackConf = *new CloudLogConf;
inline SystemConf& SysConf = *new SystemConf;
inline PeersConf& PeerConf = *new PeersConf;
// The settings file the records came from (Init), empty when they came from elsewhere.
inline std::string& SettingsPath = *new std::string;

inline constexpr std::string_view kStudent = "student";
inline constexpr std::string_view kTeacher = "teacher";

// Parses the options of args (the words after the program name), loads the settings file and
// fills the records. Returns the role, "student" or "teacher". A bad option prints the usage and
// ends the process with 2; a file that cannot be read or parsed ends it with 1.
std::string Init(const std::string& root, std::span<const std::string> args, const std::string& program = "");

// Fills the records from a parsed file and returns the role.
std::string Apply(const IniFile& ini);

// Settings path when no option names one.
std::string DefaultPath(const std::string& root);

}  // namespace config
