#pragma once
// 16-bit PCM WAV files: what the stand-in hears and what it saves.
#include <cstdint>
#include <string>
#include <vector>

namespace zarvo_standin {

inline constexpr int kSampleRate = 16000;

// Mono 16 kHz samples of a 16-bit PCM WAV file (first channel, resampled when needed).
// False when the file cannot be read or is no 16-bit PCM WAV.
bool ReadWav(const std::string& path, std::vector<int16_t>& samples);
bool ParseWav(const std::vector<uint8_t>& bytes, std::vector<int16_t>& samples);

// Writes 16 kHz, mono, 16-bit PCM.
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples);

}  // namespace zarvo_standin
