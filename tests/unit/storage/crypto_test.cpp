// Digests and HMACs against published values; the same table runs on the BCrypt side under wine,
// so both sides give the same bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crc64.h"
#include "os/crypto.h"

namespace {

// Fixed inputs go through the digest, HMAC, Base64, hex, file MD5 and CRC-64 functions, and each
// result is compared with a literal or with a second way of computing the same value. Binary
// digests and MACs are turned into text by os::hex before the comparison, so a change in its
// output format would break those tests too. The tests share no state, and only the file test
// touches the disk.
std::string repeat(char c, size_t n) { return std::string(n, c); }

struct HmacCase {
    const char* name;
    os::HashAlg alg;
    std::string key, data;
    const char* hex;
};

}  // namespace

TEST(Crypto, DigestsOfKnownInputs) {
    struct Case {
        os::HashAlg alg;
        std::string data;
        const char* hex;
    } cases[] = {
        {os::HashAlg::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {os::HashAlg::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {os::HashAlg::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {os::HashAlg::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {os::HashAlg::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {os::HashAlg::sha256, repeat('a', 1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first eight characters go into the trace, so a failure on the million-character
        // input stays readable. The empty input is fine here, since substr(0, 8) on it gives an
        // empty string.
        SCOPED_TRACE(c.data.substr(0, 8));
        EXPECT_EQ(os::hex(os::digest(c.alg, c.data)), c.hex);
    }
}

TEST(Crypto, HmacsOfKnownInputs) {
    const HmacCase cases[] = {
        // RFC 4231 cases 1, 2 and 6 (the last with a key longer than the block).
        {"rfc4231-1", os::HashAlg::sha256, repeat('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231-2", os::HashAlg::sha256, "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231-6", os::HashAlg::sha256, repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // RFC 2202 cases 1 and 6 for SHA-1.
        {"rfc2202-1", os::HashAlg::sha1, repeat('\x0b', 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"rfc2202-6", os::HashAlg::sha1, repeat('\xaa', 80), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {"empty key and data", os::HashAlg::sha256, "", "",
         "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
        {"empty sha1", os::HashAlg::sha1, "", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
        {"empty md5", os::HashAlg::md5, "", "", "74e6f7298a9c2d168935f58c001bad88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os::hex(os::hmac(c.alg, c.key, c.data)), c.hex);
    }
}

TEST(Crypto, Base64AndHex) {
    // The last input needs its explicit length of 3, or the string would end before the zero byte.
    // Its bits ff fe 00 regroup into 63, 63, 56 and 0, which gives "//4A" with no padding.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [raw, b64] : cases) EXPECT_EQ(os::base64(raw), b64) << raw;
    EXPECT_EQ(os::hex(std::string("\x00\x7f\xab", 3)), "007fab");
}

TEST(Crypto, FileMd5IsReadInChunksAndEqualsTheWholeDigest) {
    auto dir = std::filesystem::temp_directory_path() / ("crypto-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    std::string content;
    // Stops at 204,818 bytes, 18 past 200 KiB, so the size is no multiple of 1024. The numbers
    // keep rising, so a chunk that is lost, repeated or swapped changes the digest.
    for (int i = 0; content.size() < 200 * 1024 + 17; ++i) content += std::to_string(i) + ",";
    const std::pair<std::string, std::string> files[] = {{"big.bin", content}, {"empty.bin", ""}};
    for (const auto& [name, text] : files) {
        // The temporary stream closes at the end of this statement, so the whole text is in the
        // file before md5File opens it.
        std::ofstream(dir / name, std::ios::binary) << text;
        auto got = os::md5File((dir / name).string());
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, os::md5(text)) << name;
    }
    auto missing = os::md5File((dir / "missing.bin").string());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text.find("missing.bin"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// The check value of the ECMA-182 reflected CRC, and the same value whatever the pieces it is fed in.
TEST(Crypto, Crc64OfKnownInputsAndInPieces) {
    EXPECT_EQ(base::crc64(""), 0u);
    EXPECT_EQ(base::crc64("123456789"), 0x995DC9BBDF1939FAull);
    std::string data;
    // Because 7 is odd, the low bytes run through all 256 values before they repeat.
    for (int i = 0; i < 1000; ++i) data += char(i * 7 + 3);
    const uint64_t whole = base::crc64(data);
    for (size_t cut : {1u, 7u, 8u, 9u, 500u, 999u}) {
        base::Crc64 c;
        c.update(std::string_view(data).substr(0, cut));
        c.update(std::string_view(data).substr(cut));
        EXPECT_EQ(c.value(), whole) << cut;
    }
    // Flips one bit of byte 500, from 0xAF to 0xAE. A CRC detects every single-bit change, so the
    // inequality below is certain and not just likely.
    data[500] ^= 1;
    EXPECT_NE(base::crc64(data), whole);
}
