#include "biz/storage/comm.h"

#include "base/log.h"
#include "config/config.h"

namespace storage {

base::Result<oss::Bucket> GetBucket(const std::string& bucketName) {
    const auto& c = config::Storage;
    auto client = oss::Client::New(c.Endpoint, c.AccessKeyId, c.AccessKeySecret, {c.SignVersion, c.Region});
    if (!client) return std::unexpected(client.error());
    return client->GetBucket(bucketName);
}

base::Result<> PutFile(const std::string& objectKey, const std::string& localFile,
                       const std::function<void(uint64_t)>& onSent) {
    auto bucket = GetBucket(config::Storage.BucketName);
    if (!bucket) {
        HandleError(bucket.error());
        return std::unexpected(bucket.error());
    }
    if (auto ok = bucket->PutObjectFromFile(objectKey, localFile, onSent); !ok) {
        HandleError(ok.error());
        return ok;
    }
    return {};
}

bool PutFormFile(const std::string& objectKey, const std::string& localFile) {
    return bool(PutFile(objectKey, localFile));
}

void HandleError(const base::Error& err) { base::log::println("occurred error:", err); }

}  // namespace storage
