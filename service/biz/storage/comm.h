#pragma once
// Access to the upload bucket: a new client for every file, made from the storage settings.
#include <string>

#include "base/error.h"
#include "biz/storage/object.h"

namespace storage {

// The named bucket on a new client for the endpoint and key pair of the storage settings.
base::Result<oss::Bucket> GetBucket(const std::string& bucketName);

// Stores localFile under objectKey in the upload bucket; false after logging the failure.
bool PutFormFile(const std::string& objectKey, const std::string& localFile);
// The same with the failure as a value, and onSent following the bytes sent.
base::Result<> PutFile(const std::string& objectKey, const std::string& localFile,
                       const std::function<void(uint64_t)>& onSent = {});

// Logs "occurred error:" and the error.
void HandleError(const base::Error& err);

}  // namespace storage
