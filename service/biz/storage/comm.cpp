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

bool PutFormFile(const std::string& objectKey, const std::string& localFile) {
    auto bucket = GetBucket(config::Storage.BucketName);
    if (!bucket) {
        HandleError(bucket.error());
        return false;
    }
    if (auto ok = bucket->PutObjectFromFile(objectKey, localFile); !ok) {
        HandleError(ok.error());
        return false;
    }
    return true;
}

void HandleError(const base::Error& err) { base::log::println("occurred error:", err); }

}  // namespace storage
