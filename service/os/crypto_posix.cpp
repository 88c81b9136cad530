/*
 * Computes digests, keyed digests and random bytes through OpenSSL. A Hasher owns one digest
 * context from construction to destruction, fed by update() and closed by finish(), while hmac()
 * and randomBytes() are single calls that keep no state. Results are cut to the length OpenSSL
 * reports.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "os/crypto.h"

namespace os {

namespace {

const EVP_MD* md(HashAlg alg) {
    switch (alg) {
        case HashAlg::md5: return EVP_md5();
        case HashAlg::sha1: return EVP_sha1();
        case HashAlg::sha256: return EVP_sha256();
    }
    return EVP_sha256();
}

}  // namespace

struct Hasher::Impl {
    EVP_MD_CTX* ctx = nullptr;
    // Also runs when the Hasher constructor throws, since impl_ is complete by then; freeing a
    // null context does nothing.
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(HashAlg alg) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    // Only allocation can fail here; the service has no way on without memory.
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md(alg), nullptr) != 1) throw std::bad_alloc();
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) {
    // An empty view may carry a null pointer, and adds nothing to the digest anyway.
    if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::string Hasher::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(impl_->ctx, out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hmac(HashAlg alg, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    // Gives an empty key or empty data a valid address to go with its zero length.
    static const unsigned char kNone = 0;
    HMAC(md(alg), key.empty() ? &kNone : reinterpret_cast<const unsigned char*>(key.data()), int(key.size()),
         data.empty() ? &kNone : reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // Throwing on failure keeps the zero-filled string from being returned as if it were random.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) throw std::runtime_error("RAND_bytes failed");
    return out;
}

}  // namespace os
