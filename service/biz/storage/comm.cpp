#include "biz/storage/comm.h"

#include <filesystem>

#include "base/log.h"
#include "biz/storage/multipart.h"
#include "biz/storage/pacer.h"
#include "config/config.h"
#include "os/paths.h"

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
    const auto& c = config::Storage;
    std::error_code ec;
    const auto size = std::filesystem::file_size(os::toPath(localFile), ec);
    auto pace = [](size_t bytes) { uploadPacer().take(bytes); };
    base::Result<> ok;
    if (!ec && c.MultipartThreshold > 0 && size >= c.MultipartThreshold)
        ok = oss::PutLargeFile(*bucket, objectKey, localFile, {multipartStateDir(), c.MultipartPartSize, onSent, pace});
    else
        ok = bucket->PutObjectFromFile(objectKey, localFile, onSent, pace);
    if (!ok) HandleError(ok.error());
    return ok;
}

std::string multipartStateDir() {
    const std::string& run = config::Storage.RunPath;
    return run.empty() ? std::string("uploads") : run + os::kSep + "uploads";
}

void SweepAbandonedUploads() {
    oss::SweepAbandoned(multipartStateDir(), [] { return GetBucket(config::Storage.BucketName); });
}

bool PutFormFile(const std::string& objectKey, const std::string& localFile) {
    return bool(PutFile(objectKey, localFile));
}

void HandleError(const base::Error& err) { base::log::println("occurred error:", err); }

}  // namespace storage
