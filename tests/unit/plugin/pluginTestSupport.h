#pragma once
// Helpers shared by the plug-in tests: WAV fixtures, the stand-in's call log, event recorders.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "zarvoStandin.h"

namespace plugin_test {

// Sets a variable of this process's environment, where the plug-in reads it.
inline bool setEnv(const char* name, const std::string& value) {
#ifdef _WIN32
    return _putenv_s(name, value.c_str()) == 0;
#else
    return ::setenv(name, value.c_str(), 1) == 0;
#endif
}

// 16 kHz mono 16-bit: toneSeconds of a loud tone, then silenceSeconds of silence.
inline std::vector<uint8_t> wavBytes(double toneSeconds, double silenceSeconds) {
    const int rate = 16000;
    std::vector<int16_t> samples;
    for (int i = 0; i < int(toneSeconds * rate); ++i)
        samples.push_back(int16_t(8000 * std::sin(2 * 3.14159265358979 * 220 * i / rate)));
    samples.resize(samples.size() + size_t(silenceSeconds * rate), 0);
    std::vector<uint8_t> out;
    auto put = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    uint32_t data = uint32_t(samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put(36 + data, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put(data, 4);
    for (int16_t s : samples) put(uint16_t(s), 2);
    return out;
}

inline std::string writeWav(const std::filesystem::path& path, double toneSeconds, double silenceSeconds) {
    std::vector<uint8_t> bytes = wavBytes(toneSeconds, silenceSeconds);
    std::filesystem::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path.string();
}

inline std::vector<std::string> callLog() {
    std::string text(ZarvoStandin::CopyCallLog(nullptr, 0) + 1, '\0');
    ZarvoStandin::CopyCallLog(text.data(), text.size());
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Lines of the call log that start with prefix.
inline std::vector<std::string> callsOf(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : callLog())
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

struct Event {
    std::string name;
    std::string data;
};

// Collects events from any thread; tests wait for a count.
class EventLog {
public:
    void Add(Event e) {
        {
            std::lock_guard lock(m_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }
    // Waits for an event whose data is exactly data.
    bool WaitForData(const std::string& data, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            for (auto& e : events_)
                if (e.data == data) return true;
            return false;
        });
    }
    std::vector<Event> Events() {
        std::lock_guard lock(m_);
        return events_;
    }
    size_t Size() {
        std::lock_guard lock(m_);
        return events_.size();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// The report text as the plug-in prints it.
inline std::string report(const std::string& context, int score, const std::string& activityType, const std::string& answer) {
    return "{\n\t\"context\":\t\"" + context + "\",\n\t\"score\":\t" + std::to_string(score) +
           ",\n\t\"activityType\":\t\"" + activityType + "\",\n\t\"answer\":\t\"" + answer + "\"\n}";
}

}  // namespace plugin_test
