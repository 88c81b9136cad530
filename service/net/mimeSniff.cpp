#include "net/mimeSniff.h"

#include <array>
#include <cstdint>

namespace net {

namespace {

using Bytes = std::string_view;

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

bool isBinaryData(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// One row of a signature table: the input matches when (byte & mask) == pattern byte for every
// byte of the pattern; an empty mask means all 0xFF.
struct Signature {
    Bytes pattern;
    Bytes mask;
    const char* type;
    bool skipWhitespace = false;
};

bool matches(Bytes in, const Signature& s) {
    size_t i = 0;
    if (s.skipWhitespace)
        while (i < in.size() && isWhitespace(static_cast<unsigned char>(in[i]))) ++i;
    if (in.size() - i < s.pattern.size()) return false;
    for (size_t k = 0; k < s.pattern.size(); ++k) {
        auto m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[k]);
        if ((static_cast<unsigned char>(in[i + k]) & m) != static_cast<unsigned char>(s.pattern[k])) return false;
    }
    return true;
}

// An HTML tag opening at the start (after whitespace), letters compared without case, followed by
// a blank or ">".
bool matchesHtmlTag(Bytes in, Bytes tag) {
    size_t i = 0;
    while (i < in.size() && isWhitespace(static_cast<unsigned char>(in[i]))) ++i;
    if (in.size() - i < tag.size() + 1) return false;
    for (size_t k = 0; k < tag.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(in[i + k]);
        unsigned char t = static_cast<unsigned char>(tag[k]);
        if (t >= 'A' && t <= 'Z') c &= 0xDF;
        if (c != t) return false;
    }
    unsigned char end = static_cast<unsigned char>(in[i + tag.size()]);
    return end == 0x20 || end == 0x3E;
}

using namespace std::string_view_literals;

constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv, "<FONT"sv, "<TABLE"sv,
    "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv, "<P"sv, "<!--"sv,
};

// The rows after the HTML ones, in the standard's order: scriptable and text types, then images,
// then audio and video, then archives.
const std::array kSignatures = {
    Signature{"<?xml"sv, {}, "text/xml; charset=utf-8", true},
    Signature{"%PDF-"sv, {}, "application/pdf"},
    Signature{"%!PS-Adobe-"sv, {}, "application/postscript"},
    Signature{"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    Signature{"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    Signature{"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},

    Signature{"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    Signature{"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    Signature{"BM"sv, {}, "image/bmp"},
    Signature{"GIF87a"sv, {}, "image/gif"},
    Signature{"GIF89a"sv, {}, "image/gif"},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    Signature{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    Signature{"\xFF\xD8\xFF"sv, {}, "image/jpeg"},

    Signature{".snd"sv, {}, "audio/basic"},
    Signature{"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    Signature{"ID3"sv, {}, "audio/mpeg"},
    Signature{"OggS\x00"sv, {}, "application/ogg"},
    Signature{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    Signature{"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Checked after the audio and video rows.
const std::array kArchives = {
    Signature{"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    Signature{"PK\x03\x04"sv, {}, "application/zip"},
    Signature{"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
};

uint32_t be32(Bytes b, size_t at) {
    return uint32_t(static_cast<unsigned char>(b[at])) << 24 | uint32_t(static_cast<unsigned char>(b[at + 1])) << 16 |
           uint32_t(static_cast<unsigned char>(b[at + 2])) << 8 | uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(Bytes b) {
    if (b.size() < 12) return false;
    uint32_t boxSize = be32(b, 0);
    if (b.size() < boxSize || boxSize % 4 != 0) return false;
    if (b.substr(4, 4) != "ftyp") return false;
    if (b.substr(8, 3) == "mp4") return true;
    for (size_t at = 16; at + 3 <= boxSize; at += 4)
        if (b.substr(at, 3) == "mp4") return true;
    return false;
}

// Length in bytes of the variable-size integer of an EBML element starting at b[at].
size_t vintSize(Bytes b, size_t at) {
    unsigned mask = 0x80;
    size_t size = 1;
    while (size < 8 && at < b.size()) {
        if (static_cast<unsigned char>(b[at]) & mask) break;
        mask >>= 1;
        ++size;
    }
    return size;
}

// An EBML header whose DocType element says "webm".
bool isWebm(Bytes b) {
    if (b.size() < 4 || b.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
    for (size_t it = 4; it < b.size() && it < 38; ++it) {
        if (it + 1 >= b.size() || b.substr(it, 2) != "\x42\x82") continue;
        it += 2;
        if (it >= b.size()) return false;
        it += vintSize(b, it);
        if (it + 4 >= b.size()) return false;
        size_t s = it;
        while (s < b.size() && b[s] == '\0') ++s;
        return b.substr(s, 4) == "webm";
    }
    return false;
}

}  // namespace

std::string DetectContentType(std::string_view head) {
    Bytes b = head.substr(0, kSniffLen);
    for (Bytes tag : kHtmlTags)
        if (matchesHtmlTag(b, tag)) return "text/html; charset=utf-8";
    for (size_t i = 0; i < kSignatures.size(); ++i)
        if (matches(b, kSignatures[i])) return kSignatures[i].type;
    if (isMp4(b)) return "video/mp4";
    if (isWebm(b)) return "video/webm";
    for (const auto& s : kArchives)
        if (matches(b, s)) return s.type;
    for (char c : b)
        if (isBinaryData(static_cast<unsigned char>(c))) return "application/octet-stream";
    return "text/plain; charset=utf-8";
}

}  // namespace net
