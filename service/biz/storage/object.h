#pragma once
// The object-storage client: a client made from an endpoint and a key pair, a bucket of it, and
// the put of a local file as one object. Requests are signed with the V4 scheme unless the
// deployment asks for V1; the secret stays inside the signature.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "os/beneath.h"
#include "os/httpClient.h"

namespace storage::oss {

struct ClientOptions {
    // "1" signs with the V1 scheme (HMAC-SHA1); anything else with V4 (OSS4-HMAC-SHA256).
    std::string signVersion;
    // Region of the V4 signature; when empty it is read from the endpoint host (oss-<region>.…).
    std::string region;
    os::HttpLimits limits{std::chrono::seconds(10), std::chrono::seconds(60)};
};

// Where requests go: the endpoint split into its parts.
struct Endpoint {
    std::string scheme;  // http or https
    std::string host;    // without port
    std::string port;    // empty for the scheme's own
    bool pathStyle = false;  // an IP address or localhost: the bucket goes into the path, not the host
};

base::Result<Endpoint> parseEndpoint(const std::string& endpoint);

// Region of a V4 signature from an endpoint host such as oss-cn-hangzhou.aliyuncs.com.
base::Result<std::string> regionOf(const Endpoint& ep);

// Percent-encodes every byte but the unreserved ones (and '/' when keepSlash).
std::string uriEncode(std::string_view s, bool keepSlash);

// Content type of a file name by its extension; "application/octet-stream" when unknown.
std::string contentTypeOf(const std::string& name);

class Bucket {
public:
    // Stores the local file under key; the body is read from the file while it is sent, and onSent
    // (when given) learns the bytes sent so far.
    base::Result<> PutObjectFromFile(const std::string& key, const std::string& localFile,
                                     const std::function<void(uint64_t)>& onSent = {},
                                     const std::function<void(size_t)>& pace = {}) const;
    // The same from a file held open: hashed and sent from that one handle.
    base::Result<> PutObjectFromFile(const std::string& key, const os::HeldFile& file,
                                     const std::function<void(uint64_t)>& onSent = {},
                                     const std::function<void(size_t)>& pace = {}) const;
    // The object's size and CRC-64 as the store states them in the answer to a HEAD; nullopt when
    // the store holds no such object.
    struct Stored {
        uint64_t size = 0;
        std::string crc64;  // as sent, empty when the answer carries none
    };
    base::Result<std::optional<Stored>> headObject(const std::string& key) const;

    // The request PutObjectFromFile would send, signed for the time t; for tests of the signature.
    base::Result<os::HttpRequest> signedPut(const std::string& key, const std::string& contentMd5,
                                            const std::string& contentType, std::chrono::system_clock::time_point t) const;

    // Sub-resources of a request (uploads, uploadId, partNumber, …): a name, with a value or without.
    using SubResources = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Any request on an object, signed for the time t; contentMd5 and contentType are sent (and
    // signed) when not empty.
    base::Result<os::HttpRequest> signedRequest(const std::string& method, const std::string& key,
                                                const SubResources& sub, const std::string& contentMd5,
                                                const std::string& contentType,
                                                std::chrono::system_clock::time_point t) const;

    const std::string& name() const { return name_; }

private:
    friend class Client;
    std::string name_;
    Endpoint ep_;
    std::string id_, secret_, region_;
    bool v1_ = false;
    os::HttpLimits limits_;
};

class Client {
public:
    // Checks the endpoint and, for V4, that a region is known; no request is made.
    static base::Result<Client> New(const std::string& endpoint, const std::string& accessKeyId,
                                    const std::string& accessKeySecret, const ClientOptions& opt = {});
    base::Result<Bucket> GetBucket(const std::string& name) const;

private:
    Endpoint ep_;
    std::string id_, secret_, region_;
    bool v1_ = false;
    os::HttpLimits limits_;
};

// The store's CRC-64 of a whole object, for a PUT and a completed multipart upload.
inline constexpr const char* kCrc64Header = "x-oss-hash-crc64ecma";

// What one pass over a file learns: its size, its CRC-64 and either the MD5 of the whole file
// (partSize 0) or the MD5 of each part of partSize bytes.
struct FileDigests {
    uint64_t size = 0;
    uint64_t crc64 = 0;
    std::string md5;                   // raw bytes
    std::vector<std::string> partMd5;  // raw bytes, one per part
};
base::Result<FileDigests> fileDigests(const os::HeldFile& file, uint64_t partSize = 0);

// The answer's ETag, quoted or not and in either case, is md5Hex.
base::Result<> checkEtag(const os::HttpResponse& res, const std::string& md5Hex);
// The answer's CRC-64 is crc64; the error names both values.
base::Result<> checkCrc64(const os::HttpResponse& res, uint64_t crc64);
// Text between <tag> and </tag> of a flat XML answer, with the five standard entities decoded.
std::string xmlValue(const std::string& xml, const std::string& tag);
// The value of a header line of the answer (name compared without case), or empty.
std::string headerOf(const os::HttpResponse& res, std::string_view name);

// The code and message of the service's XML error answer as one text.
std::string errorText(const std::string& what, const os::HttpResponse& res);

}  // namespace storage::oss
