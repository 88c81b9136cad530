// The parts of the crypto concern that need no OS facility.
#include <fstream>
#include <vector>

#include "base/strings.h"
#include "os/crypto.h"
#include "os/paths.h"

namespace os {

// One-shot form of Hasher for data already in memory. The hasher is local because finish() spends
// it, so every call starts a fresh one.
std::string digest(HashAlg alg, std::string_view data) {
    Hasher h(alg);
    h.update(data);
    return h.finish();
}

base::Result<std::string> md5File(const std::string& path) {
    std::ifstream in(toPath(path), std::ios::binary);
    if (!in) return base::fail(base::cat("open ", path, ": cannot read the file"));
    Hasher h(HashAlg::md5);
    // Large reads: this pass comes before every upload and is the part of it that we control.
    std::vector<char> buf(1024 * 1024);
    // The last read normally comes up short and sets both eof and fail, yet its bytes are in the
    // buffer. So gcount decides what is hashed, and the stream is tested only afterwards: 2.5 MiB
    // arrives as 1, 1 and 0.5 MiB. An empty file feeds nothing and yields the digest of no data.
    while (in) {
        in.read(buf.data(), std::streamsize(buf.size()));
        if (in.gcount() > 0) h.update(std::string_view(buf.data(), size_t(in.gcount())));
    }
    if (in.bad()) return base::fail(base::cat("read ", path, ": read error"));
    return h.finish();
}

std::string base64(std::string_view raw) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((raw.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= raw.size(); i += 3) {
        // Going through uint8_t keeps a byte above 127 from sign-extending over its neighbours
        // where char is signed.
        unsigned v = unsigned(uint8_t(raw[i])) << 16 | unsigned(uint8_t(raw[i + 1])) << 8 | uint8_t(raw[i + 2]);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += kAlphabet[v >> 6 & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes remain, padded with zero bits: "M" (0x4D) gives indexes 19 and 16, hence
    // "TQ==".
    if (size_t rest = raw.size() - i) {
        unsigned v = unsigned(uint8_t(raw[i])) << 16 | (rest == 2 ? unsigned(uint8_t(raw[i + 1])) << 8 : 0u);
        out += kAlphabet[v >> 18 & 63];
        out += kAlphabet[v >> 12 & 63];
        out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string hex(std::string_view raw) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char c : raw) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

}  // namespace os
