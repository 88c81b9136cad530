#pragma once
// Digests, HMACs and the text forms of their bytes, for signing object-storage requests and
// checking what was sent. Results are raw bytes; hex and base64 make texts of them.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

enum class HashAlg { md5, sha1, sha256 };

// A digest fed piece by piece, so a file never has to be held whole.
class Hasher {
public:
    explicit Hasher(HashAlg alg);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view data);
    // The digest of everything fed so far; the hasher is spent afterwards.
    std::string finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string digest(HashAlg alg, std::string_view data);
std::string hmac(HashAlg alg, std::string_view key, std::string_view data);

inline std::string md5(std::string_view data) { return digest(HashAlg::md5, data); }
inline std::string sha256(std::string_view data) { return digest(HashAlg::sha256, data); }
inline std::string hmacSha1(std::string_view key, std::string_view data) { return hmac(HashAlg::sha1, key, data); }
inline std::string hmacSha256(std::string_view key, std::string_view data) { return hmac(HashAlg::sha256, key, data); }

// MD5 of a file's content, read in chunks; the error names the file.
base::Result<std::string> md5File(const std::string& path);

// n bytes from the system's random source, for secrets.
std::string randomBytes(size_t n);

// Standard base64 with padding.
std::string base64(std::string_view raw);
// Lower-case hexadecimal.
std::string hex(std::string_view raw);

}  // namespace os
