#pragma once
// The stand-in object store (standin/oss, Node.js with the official SDK's signer) on a free port of
// 127.0.0.1, storing into a fresh folder; ended and removed with the object.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"

namespace testing_support {

class OssStandin {
public:
    static constexpr const char* kId = "LTAI5tStandin0K1";
    static constexpr const char* kSecret = "Stand1nSecretOfThirtyCharsXyZ0";
    static constexpr const char* kRegion = "cn-standin";

    OssStandin();
    ~OssStandin();

    bool started() const { return !url_.empty(); }
    // "http://127.0.0.1:<port>", the endpoint to configure.
    const std::string& url() const { return url_; }
    const std::filesystem::path& dir() const { return dir_; }
    // Path of a stored object.
    std::filesystem::path object(const std::string& bucket, const std::string& key) const;
    // What the stand-in printed so far: "listening", "stored …", "refused …" lines.
    std::string output() const;
    // Waits until what the stand-in printed satisfies cond: it writes each line after it has
    // answered, so a client may be done before the line is there.
    bool waitOutput(const std::function<bool(const std::string&)>& cond, int timeoutMs = 20000) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string url_;
    std::filesystem::path dir_;
};

// The upload settings pointed at a store at endpoint that takes the stand-in's key pair, with
// objects under objectPath.
inline void useStandinStore(const std::string& endpoint, const std::string& objectPath = "halden/") {
    config::Storage.Endpoint = endpoint;
    config::Storage.BucketName = "classroom-files";
    config::Storage.ObjectPath = objectPath;
    config::Storage.AccessKeyId = OssStandin::kId;
    config::Storage.AccessKeySecret = OssStandin::kSecret;
    config::Storage.Region = OssStandin::kRegion;
    config::Storage.SignVersion = "";
}

}  // namespace testing_support
