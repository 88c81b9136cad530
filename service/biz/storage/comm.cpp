/*
 * Sends local files to the upload bucket. PutFile opens the bucket from the current settings,
 * chooses between one PUT and parts by size, and gives both the same pacing and progress
 * callbacks. It logs its own failures before returning them, so PutFormFile logs only a failed
 * open.
 */
#include "biz/storage/comm.h"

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

base::Result<> PutFile(const std::string& objectKey, const os::HeldFile& file,
                       const std::function<void(uint64_t)>& onSent) {
    auto bucket = GetBucket(config::Storage.BucketName);
    if (!bucket) {
        HandleError(bucket.error());
        return std::unexpected(bucket.error());
    }
    const auto& c = config::Storage;
    auto pace = [](size_t bytes) { uploadPacer().take(bytes); };
    base::Result<> ok;
    // A threshold of 0 turns parts off. With a threshold of 100, a file of 100 bytes goes in parts
    // and one of 99 in a single PUT.
    if (c.MultipartThreshold > 0 && file.size() >= c.MultipartThreshold)
        ok = oss::PutLargeFile(*bucket, objectKey, file, {multipartStateDir(), c.MultipartPartSize, onSent, pace});
    else
        ok = bucket->PutObjectFromFile(objectKey, file, onSent, pace);
    if (!ok) HandleError(ok.error());
    return ok;
}

std::string multipartStateDir() {
    const std::string& run = config::Storage.RunPath;
    // Without a RunPath the folder is relative to the process's working directory.
    return run.empty() ? std::string("uploads") : run + os::kSep + "uploads";
}

void SweepAbandonedUploads() {
    // Passed as a function so that a client is made only once the sweep finds an upload to abort.
    oss::SweepAbandoned(multipartStateDir(), [] { return GetBucket(config::Storage.BucketName); });
}

bool PutFormFile(const std::string& objectKey, const std::string& localFile) {
    auto file = os::HeldFile::OpenPath(localFile);
    if (!file) {
        HandleError(file.error());
        return false;
    }
    return bool(PutFile(objectKey, *file));
}

void HandleError(const base::Error& err) { base::log::println("occurred error:", err); }

}  // namespace storage
