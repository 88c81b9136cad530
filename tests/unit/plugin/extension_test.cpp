// The built plug-in, loaded and driven as the classroom client drives it: through the export and
// the raw operation tables, with host objects whose tables are built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "hostOs.h"
#include "pluginTestSupport.h"

namespace {

using plugin_test::EventLog;

// Host objects as the client lays them out: the first word points to the table of operations.
// On x86-64 (the only targets these tests run on) a member operation takes the object first.
struct RawSink {
    explicit RawSink(void* const* t) : table(t) {}
    void* const* table;
    EventLog events;
};
void* sinkSlot0(RawSink*, unsigned) {
    ADD_FAILURE() << "the plug-in called slot 0 of the sink";
    return nullptr;
}
void sinkOnEvent(RawSink* self, const char* name, int32_t nameLength, const char* data, int32_t dataLength) {
    self->events.Add({std::string(name, size_t(nameLength)), std::string(data, size_t(dataLength))});
}
void* const sinkTable[] = {reinterpret_cast<void*>(sinkSlot0), reinterpret_cast<void*>(sinkOnEvent)};

struct RawReply {
    explicit RawReply(void* const* t) : table(t) {}
    void* const* table;
    int calls = 0;
    int32_t code = -1;
    std::string text;
    int32_t length = 0;
};
void* replySlot0(RawReply*, unsigned) {
    ADD_FAILURE() << "the plug-in called slot 0 of the reply";
    return nullptr;
}
void replyOnError(RawReply* self, int32_t code, const char* message, int32_t length) {
    ++self->calls;
    self->code = code;
    self->text.assign(message, size_t(length));
    self->length = length;
}
void replyOnResult(RawReply* self, const char* data, int32_t length) {
    ++self->calls;
    self->code = 0;
    self->text = data;
    self->length = length;
}
void* const replyTable[] = {reinterpret_cast<void*>(replySlot0), reinterpret_cast<void*>(replyOnError),
                            reinterpret_cast<void*>(replyOnResult)};

// The extension, called by slot index.
struct Extension {
    void* object;
    void* slot(int i) const { return (*static_cast<void* const* const*>(object))[i]; }
    int32_t Initialize(RawSink* sink) {
        return reinterpret_cast<int32_t (*)(void*, void*, void*)>(slot(1))(object, this, sink);
    }
    int32_t Uninitialize() { return reinterpret_cast<int32_t (*)(void*)>(slot(2))(object); }
    int32_t Invoke(const std::string& method, const std::string& params, RawReply& reply) {
        // The lengths are not used by the plug-in; pass nonsense to show it.
        return reinterpret_cast<int32_t (*)(void*, const char*, int32_t, const char*, int32_t, void*)>(slot(3))(
            object, method.c_str(), 9999, params.c_str(), -5, &reply);
    }
};

using GetIExtension = int32_t (*)(void** extension);

GetIExtension loadPlugin() {
    static GetIExtension fn = [] {
        std::string error;
        void* module = voicecheck_host::LoadModule(VOICECHECK_PLUGIN_PATH, error);
        EXPECT_NE(module, nullptr) << error;
        return module ? reinterpret_cast<GetIExtension>(voicecheck_host::FindSymbol(module, "GetIExtension")) : nullptr;
    }();
    return fn;
}

const std::string kReply = "{\"\xb5\xf7\xd3\xc3\xbd\xe1\xb9\xfb" "ret:\":\"";  // {"调用结果ret:":"
const std::string kStarted = kReply + "\xbf\xaa\xca\xbc\xc2\xbc\xd2\xf4\"}";          // 开始录音
const std::string kStopped = kReply + "\xcd\xa3\xd6\xb9\xc2\xbc\xd2\xf4\"}";          // 停止录音

// The plug-in fixes its recordings folder from "localappdata" as it loads. ctest sets it to a
// folder of the build tree; run directly, the test gives it a folder of its own first.
void ensureAppData() {
    const char* value = std::getenv("localappdata");
    if (value && *value) return;
    auto folder = std::filesystem::temp_directory_path() / "voicecheck-plugin" / "appdata";
    ASSERT_TRUE(plugin_test::setEnv("localappdata", folder.string())) << "cannot set localappdata";
}

std::filesystem::path recordingsFolder() {
    const char* value = std::getenv("localappdata");
    if (!value || !*value) throw std::runtime_error("localappdata is not set: the recordings folder is unknown");
    return std::filesystem::path(value) / "skivclient" / "skivroom" / "stuAudios";
}

std::string startParams(const std::string& context, const std::string& type, const std::string& evalType,
                        const std::string& stems) {
    return R"({"context":")" + context + R"(","activityType":"act","audioEvalType":")" + evalType +
           R"(","audioTestType":")" + type + R"(","stems":)" + stems + R"(,"rateScale":1})";
}

class PluginTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ensureAppData());
        GetIExtension get = loadPlugin();
        ASSERT_NE(get, nullptr);
        void* object = nullptr;
        ASSERT_EQ(get(&object), 0);
        ext.object = object;
        input = plugin_test::writeWav(std::filesystem::temp_directory_path() / "voicecheck-plugin" / "input.wav", 1.0, 1.0);
        ZarvoStandin::SetKnob("ZARVO_VOICE_INPUT", input.c_str());
    }

    void Send(const std::string& method, const std::string& params, const std::string& expected) {
        RawReply reply{replyTable};
        EXPECT_EQ(ext.Invoke(method, params, reply), 0);
        EXPECT_EQ(reply.calls, 1);
        EXPECT_EQ(reply.code, 0) << method << " " << params;
        EXPECT_EQ(reply.text, expected);
        EXPECT_EQ(reply.length, int32_t(expected.size() + 1));
    }

    Extension ext{};
    std::string input;
};

// One process holds one module: the steps of its life run in order in one test.
TEST_F(PluginTest, LifeOfTheModule) {
    void* again = nullptr;
    loadPlugin()(&again);
    EXPECT_EQ(again, ext.object);

    // Loaded, never initialised.
    RawReply early{replyTable};
    EXPECT_EQ(ext.Invoke("StartRecord", "{}", early), 0);
    EXPECT_EQ(early.calls, 1);
    EXPECT_EQ(early.code, 4);
    EXPECT_EQ(early.length, 0);
    EXPECT_EQ(ext.Uninitialize(), -1);

    RawSink first{sinkTable}, second{sinkTable}, third{sinkTable};
    ASSERT_EQ(ext.Initialize(&first), 0);
    EXPECT_EQ(ext.Initialize(&second), -1);
    EXPECT_EQ(plugin_test::callsOf("session_new").size(), 2u);
    EXPECT_TRUE(std::filesystem::is_directory(recordingsFolder()));

    // Unknown command and rejected parameters.
    RawReply unknown{replyTable};
    ext.Invoke("startRecord", startParams("x", "MerrowOnline", "e", R"(["a"])"), unknown);
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.length, 0);
    RawReply rejected{replyTable};
    ext.Invoke("StartRecord", "{}", rejected);
    EXPECT_EQ(rejected.code, 2);
    EXPECT_EQ(rejected.length, 28);

    // Every report is posted by a library callback before it returns: once the callbacks of the
    // round trips so far have returned, their reports are queued ahead of any later command.
    const uint64_t callbacks = ZarvoStandin::CallbacksDone();

    // A round trip reaches the first sink, with the score of the input and the file saved.
    std::filesystem::remove(recordingsFolder() / "c1-l2.wav");
    Send("StartRecord", startParams("c1-l2", "MerrowOnline", "engSent", R"(["good morning"])"), kStarted);
    Send("StopRecord", R"({"context":"c1-l2","isSaveFile":"true"})", kStopped);
    ASSERT_TRUE(first.events.WaitFor(1));
    EXPECT_EQ(first.events.Events()[0].name, "speechDataReport");
    EXPECT_EQ(first.events.Events()[0].data, plugin_test::report("c1-l2", 50, "act", ""));
    EXPECT_EQ(std::filesystem::file_size(recordingsFolder() / "c1-l2.wav"), std::filesystem::file_size(input));
    EXPECT_EQ(second.events.Size(), 0u);

    EXPECT_EQ(ext.Uninitialize(), 0);
    EXPECT_EQ(ext.Uninitialize(), -1);

    // Detached: commands are still answered and carried out; nothing reaches the old sink.
    Send("StartRecord", startParams("detached", "Local", "engSent", R"(["good morning"])"), kStarted);
    Send("StopRecord", R"({"context":"detached","isSaveFile":"false"})", kStopped);
    // The callbacks of "c1-l2" and "detached" (the first may still be returning after its report
    // was handled).
    ASSERT_TRUE(ZarvoStandin::WaitCallbacks(callbacks + 2, 20000));

    // Attached again with another sink: same workers, reports go to the new sink only.
    ASSERT_EQ(ext.Initialize(&third), 0);
    EXPECT_EQ(plugin_test::callsOf("session_new").size(), 2u);
    Send("StartRecord", startParams("after", "Local", "engSent", R"(["good morning"])"), kStarted);
    Send("StopRecord", R"({"context":"after","isSaveFile":"false"})", kStopped);
    // The detached round trip's report may be handled before or after the new attach, but it is
    // handled before anything of "after".
    ASSERT_TRUE(third.events.WaitForData(plugin_test::report("after", 50, "act", "")));
    std::vector<std::string> afterAttach;
    for (auto& e : third.events.Events()) afterAttach.push_back(e.data);
    if (afterAttach.size() == 2) {
        EXPECT_EQ(afterAttach[0], plugin_test::report("detached", 50, "act", ""));
    }
    EXPECT_LE(afterAttach.size(), 2u);
    EXPECT_EQ(afterAttach.back(), plugin_test::report("after", 50, "act", ""));
    EXPECT_EQ(first.events.Size(), 1u);
    EXPECT_EQ(second.events.Size(), 0u);
    size_t seen = third.events.Size();

    // Start A, start B, stop B: A is stopped unsaved and reported, B is saved and reported.
    std::filesystem::remove(recordingsFolder() / "A.wav");
    std::filesystem::remove(recordingsFolder() / "B.wav");
    ZarvoStandin::ClearCallLog();
    Send("StartRecord", startParams("A", "MerrowOnline", "engSent", R"(["good morning"])"), kStarted);
    Send("StartRecord", startParams("B", "Local", "engCldPcha", R"(["yes","good morning","see you later"])"), kStarted);
    Send("StopRecord", R"({"context":"B","isSaveFile":"true"})", kStopped);
    ASSERT_TRUE(third.events.WaitFor(seen + 2));
    auto events = third.events.Events();
    std::vector<std::string> reports;
    for (size_t i = seen; i < events.size(); ++i) reports.push_back(events[i].data);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{plugin_test::report("A", 50, "act", ""),
                                                 plugin_test::report("B", 95, "act", "see you later")}));
    EXPECT_FALSE(std::filesystem::exists(recordingsFolder() / "A.wav"));
    EXPECT_TRUE(std::filesystem::exists(recordingsFolder() / "B.wav"));
    // The two engines' workers run side by side: their calls interleave in any order.
    auto has = [](const std::vector<std::string>& lines, const std::string& part) {
        return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != std::string::npos; });
    };
    auto stops = plugin_test::callsOf("stop_record_eval");
    EXPECT_EQ(stops.size(), 2u);
    EXPECT_EQ(has(stops, "path=(null)"), 1);
    EXPECT_EQ(has(stops, (recordingsFolder() / "B.wav").string()), 1);
    auto starts = plugin_test::callsOf("session_start");
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(has(starts, "coreType=9 tag=aidemo refText=good morning answerList= "), 1);
    EXPECT_EQ(has(starts, "coreType=14 tag=aidemo refText= answerList=yes|good morning|see you later "), 1);
    seen = third.events.Size();

    // A context that is no plain file name is stopped and reported but never written.
    ZarvoStandin::ClearCallLog();
    Send("StartRecord", startParams("../escape", "MerrowOnline", "engSent", R"(["good morning"])"), kStarted);
    Send("StopRecord", R"({"context":"../escape","isSaveFile":"true"})", kStopped);
    ASSERT_TRUE(third.events.WaitFor(seen + 1));
    EXPECT_EQ(third.events.Events().back().data, plugin_test::report("../escape", 50, "act", ""));
    EXPECT_NE(plugin_test::callsOf("stop_record_eval").at(0).find("path=(null)"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(recordingsFolder().parent_path() / "escape.wav"));

    EXPECT_EQ(ext.Uninitialize(), 0);
}

}  // namespace
