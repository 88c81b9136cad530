#pragma once
// Large files go up in parts: the upload's state (its id, part size, the confirmed parts and the
// file's size and time) is kept in the service's own folder, so that after a cut or a restart only
// the parts the store does not hold are sent again. The whole object is checked at the end with
// the store's CRC-64.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "biz/storage/object.h"

namespace storage::oss {

struct ListedPart {
    int number = 0;
    std::string etag;  // without quotes
    uint64_t size = 0;
};

// The store's multipart operations on one object of a bucket.
class Multipart {
public:
    explicit Multipart(const Bucket& b) : b_(b) {}
    // The new upload's id.
    base::Result<std::string> initiate(const std::string& key, const std::string& contentType) const;
    // Sends one part from the file and returns the store's ETag, which must be the part's MD5.
    base::Result<std::string> uploadPart(const std::string& key, const std::string& uploadId, int number,
                                         const os::HeldFile& file, uint64_t offset, uint64_t length,
                                         const std::string& md5, const os::HttpRequest& hooks) const;
    // The parts the store holds; nullopt when it knows no such upload (completed, aborted or never).
    base::Result<std::optional<std::vector<ListedPart>>> listParts(const std::string& key,
                                                                   const std::string& uploadId) const;
    // Completes with the parts (number, ETag) in order; the answer of a 200. *answered is set when
    // an answer came at all, *unknown when it says the store knows no such upload.
    base::Result<os::HttpResponse> complete(const std::string& key, const std::string& uploadId,
                                            const std::vector<std::pair<int, std::string>>& parts,
                                            bool* unknown = nullptr, bool* answered = nullptr) const;
    // The ids of the uploads of exactly this key that the store has begun and not yet completed.
    base::Result<std::vector<std::string>> uploadsOf(const std::string& key) const;
    // An upload the store no longer knows counts as aborted.
    base::Result<> abort(const std::string& key, const std::string& uploadId) const;

private:
    base::Result<os::HttpResponse> send(os::HttpRequest req) const;
    const Bucket& b_;
};

struct MultipartOptions {
    std::string stateDir;                  // the service's own folder for upload states
    uint64_t partSize = 8 * 1024 * 1024;
    std::function<void(uint64_t)> onSent;  // bytes of the file the store holds or is receiving
    std::function<void(size_t)> pace;      // before each piece of a part is sent
};

// Stores the file under key in parts, read from its one handle, resuming an upload of the same
// file that its state names. An object the store already holds with the file's size and CRC-64
// (the answer to an earlier "complete" was lost) counts as stored.
base::Result<> PutLargeFile(const Bucket& bucket, const std::string& key, const os::HeldFile& file,
                            const MultipartOptions& opt);

// Aborts every upload whose state has made no progress for maxAge of the service's running time,
// so the store keeps no orphan parts, and forgets its state. Time is counted on the steady clock
// from one sweep to the next (now), so neither a clock set forward nor the days the PC was off
// count. An upload that a worker has in hand is left to it. A state that cannot be read is
// aborted by the upload id that can still be read from it. bucket is opened only when needed.
void SweepAbandoned(const std::string& stateDir, const std::function<base::Result<Bucket>()>& bucket,
                    std::chrono::seconds maxAge = std::chrono::hours(24 * 7),
                    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace storage::oss
