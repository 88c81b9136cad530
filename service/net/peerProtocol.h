#pragma once
// What the PCs of one classroom say to each other when they share course materials, and what the
// agent asks of its own halden-peer program. Both sides build against these names only.
//
// Content is named by the origin's own validator, never by a peer: the MD5 of the whole body (32
// lowercase hex digits) and its length in bytes, written "<md5>-<length>". The store folder holds
// one file per verified copy under that name, written only by the agent, and "<id>.part" while the
// agent fetches it from the origin.
//
// TCP (the LAN server), port kDefaultPort unless the settings name another:
//   GET|HEAD /content/<id>   the verified copy, byte ranges as for the local service; 404 when
//                            absent, with kProgressHeader giving the bytes of "<id>.part" while
//                            the copy is being fetched; 503 while kMaxServed peers are served.
//   GET /peers               loopback callers only: the peers heard lately that answered on
//                            this PC's port over TCP, as JSON:
//                            {"self":"10.0.0.5","settled":true,
//                             "peers":[{"addr":"10.0.0.6","port":25507}]}
//                            ("self" is the address the others know this PC by, empty if none;
//                            "settled" is false until the program has listened to the room for
//                            one announce period or heard a peer). The answer carries
//                            kProofHeader for the request's kNonceHeader (below).
// UDP (discovery), the same port: each datagram is one JSON object
//   {"halden-peer":1,"port":25507}                        an announcement
//   {"halden-peer":1,"port":25507,"peers":["10.0.0.6"]}   an introduction, a host's answer
// sent to the discovery group kDiscoveryGroup (TTL 1), to the subnet's broadcast address, to each
// configured host and to each peer known. Only private and link-local source addresses are heard.
// The group lies in the local scope that sites keep for their own use (239.255.0.0/16).
//
// The agent and its own halden-peer prove themselves by a secret that the agent makes at each
// start and hands over outside the command line: in the environment variable kSecretEnv of the
// program it starts, or as the start argument of the service. The agent asks /peers with a fresh
// kNonceHeader; halden-peer answers with kProofHeader = peersProof(secret, nonce, body). An answer
// without the right proof did not come from the agent's LAN program: a program of another local
// user may hold the port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "os/crypto.h"

namespace net::peer {

inline constexpr uint16_t kDefaultPort = 25507;
inline constexpr std::string_view kContentPrefix = "/content/";
inline constexpr std::string_view kPeersPath = "/peers";
inline constexpr std::string_view kProgressHeader = "Halden-Progress";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr int kMaxServed = 4;
inline constexpr std::string_view kDiscoveryGroup = "239.255.25.107";
inline constexpr std::string_view kSecretEnv = "HALDEN_PEER_SECRET";
inline constexpr std::string_view kNonceHeader = "Halden-Nonce";
inline constexpr std::string_view kProofHeader = "Halden-Proof";

// hex(HMAC-SHA256(secret, nonce "\n" body)): lowercase hex digits.
inline std::string peersProof(std::string_view secret, std::string_view nonce, std::string_view body) {
    return os::hex(os::hmacSha256(secret, base::cat(nonce, "\n", body)));
}

// A dotted IPv4 address (no leading zeros) as a number; nullopt for anything else.
inline std::optional<uint32_t> parseV4(std::string_view s) {
    uint32_t out = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
        unsigned v = 0;
        size_t digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (++digits > 3) return std::nullopt;
            v = v * 10 + unsigned(s[i++] - '0');
        }
        if (v > 255 || (digits > 1 && s[i - digits] == '0')) return std::nullopt;
        out = out << 8 | v;
        if (++parts < 4) {
            if (i >= s.size() || s[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != s.size()) return std::nullopt;
    return out;
}

// A dotted IPv4 address in a private range (10/8, 172.16/12, 192.168/16) or link-local
// (169.254/16): the only addresses a PC of the room may have, on either side.
inline bool lanAddress(std::string_view addr) {
    auto a = parseV4(addr);
    if (!a) return false;
    const uint32_t v = *a;
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) || (v >> 16) == (169u << 8 | 254);
}

}  // namespace net::peer
