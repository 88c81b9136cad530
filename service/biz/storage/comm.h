#pragma once
// Access to the upload bucket: a new client for every file, made from the storage settings.
#include <string>

#include "base/error.h"
#include "biz/storage/object.h"
#include "os/beneath.h"

namespace storage {

// The named bucket on a new client for the endpoint and key pair of the storage settings.
base::Result<oss::Bucket> GetBucket(const std::string& bucketName);

// Stores localFile under objectKey in the upload bucket; false after logging the failure.
bool PutFormFile(const std::string& objectKey, const std::string& localFile);
// The same from a file held open, with the failure as a value, and onSent following the bytes sent.
base::Result<> PutFile(const std::string& objectKey, const os::HeldFile& file,
                       const std::function<void(uint64_t)>& onSent = {});

// Files at or above the multipart threshold go up in parts, resumed from their state in
// multipartStateDir(); the others in one PUT. Both are paced by the upload pacer.

// The service's own folder of multipart upload states: "uploads" in the program folder, which no
// scan looks at.
std::string multipartStateDir();
// Aborts the multipart uploads abandoned for more than 7 days.
void SweepAbandonedUploads();

// Logs "occurred error:" and the error.
void HandleError(const base::Error& err);

}  // namespace storage
