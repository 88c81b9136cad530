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
//   GET /peers               loopback callers only: the peers heard lately, as JSON:
//                            {"self":"10.0.0.5","peers":[{"addr":"10.0.0.6","port":25507}]}
//                            ("self" is the address the others know this PC by; empty if none).
// UDP (discovery), the same port: each datagram is one JSON object
//   {"halden-peer":1,"port":25507}                        an announcement
//   {"halden-peer":1,"port":25507,"peers":["10.0.0.6"]}   an introduction, a host's answer
// sent to the discovery group kDiscoveryGroup (TTL 1), to the subnet's broadcast address, to each
// configured host and to each peer known. Only private and link-local source addresses are heard.
// The group lies in the local scope that sites keep for their own use (239.255.0.0/16).
#include <cstdint>
#include <string_view>

namespace net::peer {

inline constexpr uint16_t kDefaultPort = 25507;
inline constexpr std::string_view kContentPrefix = "/content/";
inline constexpr std::string_view kPeersPath = "/peers";
inline constexpr std::string_view kProgressHeader = "Halden-Progress";
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr int kMaxServed = 4;
inline constexpr std::string_view kDiscoveryGroup = "239.255.25.107";

}  // namespace net::peer
