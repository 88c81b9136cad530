#pragma once
// Image names of the running processes, for the answer-tool watch.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// Whether a process whose image name (the file name, no folder) equals name byte for byte runs
// now. An error when the process list cannot be read.
base::Result<bool> processRunning(std::string_view name);

// A UTF-16 image name as the watch compares it: a unit below 256 gives one byte, a larger one two
// bytes (low, then high); the name ends at the first zero unit or after max units.
inline std::string parseUint16(const char16_t* s, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && s[i] != 0; ++i) {
        char16_t u = s[i];
        out.push_back(char(u & 0xff));
        if (u > 255) out.push_back(char(u >> 8));
    }
    return out;
}

}  // namespace os
