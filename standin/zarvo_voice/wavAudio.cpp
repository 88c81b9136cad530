/*
 * Reads WAV files into 16 kHz mono samples and writes such samples back as WAV. ReadWav loads the
 * whole file and hands it to ParseWav, which walks the chunks until it meets the audio data.
 * WriteWav builds the complete file in memory before opening the target.
 */
#include "wavAudio.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zarvo_standin {

namespace {

// Each byte is widened to unsigned before shifting, since a high byte shifted by 24 would not fit
// a signed int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

}  // namespace

// samples is changed only once a usable data chunk is found, so a false result leaves the caller's
// content as it was.
bool ParseWav(const std::vector<uint8_t>& bytes, std::vector<int16_t>& samples) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        uint32_t size = le32(&bytes[at + 4]);
        const uint8_t* body = &bytes[at + 8];
        size_t avail = bytes.size() - at - 8;
        if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16 && avail >= 16) {
            format = le16(body);
            channels = le16(body + 2);
            rate = le32(body + 4);
            bits = le16(body + 14);
        } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
            // The format chunk must come before the data. Otherwise these fields are still zero
            // and the file is refused.
            if (format != 1 || bits != 16 || channels == 0 || rate == 0) return false;
            // A declared size larger than the remaining bytes is cut to what is there, and an
            // incomplete last frame is dropped.
            size_t frames = std::min<size_t>(size, avail) / (2u * channels);
            samples.clear();
            size_t outCount = size_t(uint64_t(frames) * kSampleRate / rate);
            samples.reserve(outCount);
            for (size_t i = 0; i < outCount; ++i) {
                // Resampling picks the nearest earlier frame without filtering. At 48000 Hz, 480
                // frames give 160 samples, taken from frames 0, 3, 6 and so on.
                size_t frame = size_t(uint64_t(i) * rate / kSampleRate);
                samples.push_back(int16_t(le16(body + frame * 2u * channels)));
            }
            return true;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

bool ReadWav(const std::string& path, std::vector<int16_t>& samples) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(f);
    return ParseWav(bytes, samples);
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    uint32_t dataSize = uint32_t(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36.
    put32(out, 36 + dataSize);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, kSampleRate);
    put32(out, kSampleRate * 2);
    put16(out, 2);
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, dataSize);
    for (int16_t s : samples) put16(out, uint16_t(s));
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose comes first so the file is closed even after a short write, and a failed final flush
    // also counts as failure.
    return std::fclose(f) == 0 && ok;
}

}  // namespace zarvo_standin
