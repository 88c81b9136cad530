/*
 * Computes digests, keyed digests and random bytes through Windows CNG. Provider handles are
 * opened together on first use and kept in a table shared by all callers; each Hasher or hmac()
 * call then makes its own hash handle from one of them. Data passes through hashData(), and
 * finishHash() both reads the result and destroys the hash handle, so a handle serves for one
 * digest.
 */
#include <windows.h>
#include <bcrypt.h>

#include <new>
#include <vector>

#include "os/crypto.h"

namespace os {

namespace {

const wchar_t* algName(HashAlg alg) {
    switch (alg) {
        case HashAlg::md5: return BCRYPT_MD5_ALGORITHM;
        case HashAlg::sha1: return BCRYPT_SHA1_ALGORITHM;
        case HashAlg::sha256: return BCRYPT_SHA256_ALGORITHM;
    }
    return BCRYPT_SHA256_ALGORITHM;
}

// Algorithm handles are safe to share between threads; each is opened once for the process.
BCRYPT_ALG_HANDLE handles[3][2] = {};

// The row is the numeric value of HashAlg and the column tells plain from HMAC, so the enum's
// order and count must match the table. TRUE ends the setup whatever the opens returned; a slot
// left null is caught in provider() and is not tried again.
BOOL WINAPI openProviders(PINIT_ONCE, PVOID, PVOID*) {
    for (int a = 0; a < 3; ++a)
        for (int k = 0; k < 2; ++k)
            BCryptOpenAlgorithmProvider(&handles[a][k], algName(HashAlg(a)), nullptr, k ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    return TRUE;
}

BCRYPT_ALG_HANDLE provider(HashAlg alg, bool keyed) {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    // Threads arriving during the first call wait here until the table is filled. Keyed sha256,
    // for example, then reads handles[2][1].
    InitOnceExecuteOnce(&once, openProviders, nullptr, nullptr);
    BCRYPT_ALG_HANDLE h = handles[int(alg)][keyed ? 1 : 0];
    if (!h) throw std::bad_alloc();
    return h;
}

DWORD hashLength(BCRYPT_ALG_HANDLE alg) {
    DWORD len = 0, got = 0;
    BCryptGetProperty(alg, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len, &got, 0);
    return len;
}

BCRYPT_HASH_HANDLE createHash(BCRYPT_ALG_HANDLE alg, std::string_view key) {
    BCRYPT_HASH_HANDLE h = nullptr;
    // The key bytes are only read; the API takes them through a non-const pointer.
    auto* k = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
    // With no buffer passed for the hash object, CNG allocates it itself and BCryptDestroyHash
    // releases it.
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &h, nullptr, 0, k, ULONG(key.size()), 0))) throw std::bad_alloc();
    return h;
}

void hashData(BCRYPT_HASH_HANDLE h, std::string_view data) {
    // BCryptHashData takes ULONG lengths; larger pieces go in parts.
    while (!data.empty()) {
        // A piece is at most 1 GiB, so 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        ULONG n = ULONG(data.size() > 0x40000000 ? 0x40000000 : data.size());
        BCryptHashData(h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
        data.remove_prefix(n);
    }
}

std::string finishHash(BCRYPT_ALG_HANDLE alg, BCRYPT_HASH_HANDLE h) {
    // BCryptFinishHash wants a buffer of exactly the hash length, so the size is asked from the
    // provider.
    std::string out(hashLength(alg), '\0');
    BCryptFinishHash(h, reinterpret_cast<PUCHAR>(out.data()), ULONG(out.size()), 0);
    BCryptDestroyHash(h);
    return out;
}

}  // namespace

struct Hasher::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE h = nullptr;
    ~Impl() {
        // Null once finish() has run; otherwise the hasher was dropped before its digest was
        // taken.
        if (h) BCryptDestroyHash(h);
    }
};

Hasher::Hasher(HashAlg alg) : impl_(std::make_unique<Impl>()) {
    impl_->alg = provider(alg, false);
    impl_->h = createHash(impl_->alg, {});
}

Hasher::~Hasher() = default;

void Hasher::update(std::string_view data) { hashData(impl_->h, data); }

std::string Hasher::finish() {
    std::string out = finishHash(impl_->alg, impl_->h);
    // finishHash() has destroyed the handle; clearing it keeps the destructor from destroying it
    // twice.
    impl_->h = nullptr;
    return out;
}

std::string hmac(HashAlg alg, std::string_view key, std::string_view data) {
    BCRYPT_ALG_HANDLE a = provider(alg, true);
    // An empty HMAC key is a valid key; BCrypt wants a buffer for it all the same.
    static const char kNone = 0;
    BCRYPT_HASH_HANDLE h = createHash(a, key.empty() ? std::string_view(&kNone, 0) : key);
    hashData(h, data);
    return finishHash(a, h);
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // A null algorithm handle is accepted only together with the system-preferred flag.
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), ULONG(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw std::bad_alloc();
    return out;
}

}  // namespace os
