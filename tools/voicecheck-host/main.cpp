// voicecheck-host: loads VoiceCheckPlugin by path as the classroom client does, attaches a sink
// and sends it commands, printing every reply and event as raw bytes and as UTF-8.
//
//   voicecheck-host [--wait-ms N] PLUGIN [METHOD PARAMS]...
//
// Without METHOD PARAMS pairs the commands come from standard input, one per line: the method,
// a blank, the JSON parameters; a line "wait" waits for the next event. At the end the host waits
// (up to --wait-ms, default 15000) for one report per recording that the accepted commands ended.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "IExtension.h"
#include "expectedReports.h"
#include "hostOs.h"

namespace {

std::mutex outLock;
std::condition_variable eventsCv;
int eventsSeen = 0;

std::string escaped(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c < 32 || c >= 127) {
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else out += char(c);
    }
    return out;
}

void show(const std::string& what, const std::string& bytes) {
    std::lock_guard lock(outLock);
    std::printf("< %s raw(%zu): %s\n", what.c_str(), bytes.size(), escaped(bytes).c_str());
    std::printf("< %s utf8: %s\n", what.c_str(), voicecheck_host::GbkToUtf8(bytes).c_str());
    std::fflush(stdout);
}

class Sink final : public skiv::extension::IExtensionEventSink {
public:
    void* DestructorSlot(unsigned int) override { return this; }
    void OnEvent(const char* name, int32_t nameLength, const char* data, int32_t dataLength) override {
        show("OnEvent " + std::string(name, size_t(nameLength)), std::string(data, size_t(dataLength)));
        {
            std::lock_guard lock(outLock);
            ++eventsSeen;
        }
        eventsCv.notify_all();
    }
};

class Reply final : public skiv::extension::IInvokeReply {
public:
    void* DestructorSlot(unsigned int) override { return this; }
    void OnError(int32_t code, const char* message, int32_t messageLength) override {
        show("OnError " + std::to_string(code), std::string(message, size_t(messageLength)));
    }
    void OnResult(const char* data, int32_t dataLength) override {
        // The length counts the terminating zero.
        text = std::string(data, size_t(dataLength > 0 ? dataLength - 1 : 0));
        show("OnResult", text);
    }
    std::string text;
};

// The plug-in's replies (GBK): {"调用结果ret:":"开始录音"} and {"调用结果ret:":"停止录音"}.
const std::string kReplyKey = "{\"\xb5\xf7\xd3\xc3\xbd\xe1\xb9\xfb" "ret:\":\"";
const std::string kStarted = kReplyKey + "\xbf\xaa\xca\xbc\xc2\xbc\xd2\xf4\"}";
const std::string kStopped = kReplyKey + "\xcd\xa3\xd6\xb9\xc2\xbc\xd2\xf4\"}";

// The context member as the plug-in reads it (first member of that name in any letter case).
std::string contextOf(const std::string& params) {
    cJSON* root = cJSON_Parse(params.c_str());
    const cJSON* item = cJSON_GetObjectItem(root, "context");
    std::string context = cJSON_IsString(item) ? item->valuestring : "";
    cJSON_Delete(root);
    return context;
}

bool waitEvents(int count, int waitMs) {
    std::unique_lock lock(outLock);
    return eventsCv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return eventsSeen >= count; });
}

}  // namespace

int main(int argc, char** argv) {
    int waitMs = 15000;
    int at = 1;
    if (at + 1 < argc && std::strcmp(argv[at], "--wait-ms") == 0) {
        waitMs = std::atoi(argv[at + 1]);
        at += 2;
    }
    if (at >= argc) {
        std::fprintf(stderr, "usage: voicecheck-host [--wait-ms N] PLUGIN [METHOD PARAMS]...\n");
        return 2;
    }
    std::string error;
    void* module = voicecheck_host::LoadModule(argv[at], error);
    if (!module) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[at], error.c_str());
        return 1;
    }
    auto getExtension = reinterpret_cast<GetIExtensionFn>(voicecheck_host::FindSymbol(module, "GetIExtension"));
    if (!getExtension) {
        std::fprintf(stderr, "%s has no GetIExtension\n", argv[at]);
        return 1;
    }
    skiv::extension::IExtension* extension = nullptr;
    getExtension(&extension);
    Sink sink;
    std::printf("Initialize -> %d\n", extension->Initialize(nullptr, &sink));
    std::fflush(stdout);

    voicecheck_host::ExpectedReports expected;
    auto send = [&](const std::string& method, const std::string& params) {
        {
            std::lock_guard lock(outLock);
            std::printf("> %s %s\n", method.c_str(), params.c_str());
            std::fflush(stdout);
        }
        Reply reply;
        extension->Invoke(method.c_str(), int32_t(method.size()), params.c_str(), int32_t(params.size()), &reply);
        if (method == "StartRecord" && reply.text == kStarted) expected.Started(contextOf(params));
        if (method == "StopRecord" && reply.text == kStopped) expected.Stopped(contextOf(params));
    };

    if (at + 1 < argc) {
        for (int i = at + 1; i + 1 < argc; i += 2) send(argv[i], argv[i + 1]);
    } else {
        for (std::string line; std::getline(std::cin, line);) {
            if (line.empty()) continue;
            if (line == "wait") {
                int want;
                {
                    std::lock_guard lock(outLock);
                    want = eventsSeen + 1;
                }
                if (!waitEvents(want, waitMs)) std::printf("no event within %d ms\n", waitMs);
                continue;
            }
            size_t blank = line.find(' ');
            send(line.substr(0, blank), blank == std::string::npos ? "" : line.substr(blank + 1));
        }
    }
    bool all = waitEvents(expected.Count(), waitMs);
    if (!all) std::printf("missing reports: %d expected within %d ms\n", expected.Count(), waitMs);
    std::printf("Uninitialize -> %d\n", extension->Uninitialize());
    std::fflush(stdout);
    // The plug-in's threads run until the process ends; the module stays loaded.
    return all ? 0 : 3;
}
