// The dispatcher thread's handling of starts, stops and reports, with recording fake workers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>

#include "audioTestDispatcher.h"
#include "pluginTestSupport.h"
#include "voiceMessages.h"
#include "voiceTexts.h"

namespace voicecheck {
namespace {

using plugin_test::EventLog;

// Drives the dispatcher through its commands and checks which worker calls and reports follow,
// using fake workers that only take notes. A command goes through Dispatch, which answers into a
// Reply, and the fixture then waits until the dispatcher's thread has handled it. The fakes log
// starts and stops in one shared Recorder under its mutex. They do not report by themselves: the
// test posts the report message with the recorded request pointer, and the resulting event lands
// in the sink's log. A start's pointer may be dereferenced only until its report is posted.
struct Recorder {
    std::mutex m;
    std::vector<std::string> calls;                  // "online.start(A)", "offline.stop()" ...
    std::vector<AudioTestRequest*> starts;           // owned by the dispatcher until reported
    std::vector<std::unique_ptr<AudioTestRequest>> stops;  // handed over to the worker
};

// Stands for either engine: the flag given to Init decides whether its entries read "online" or
// "offline". Completion is left to the test, so the order of stop and report is chosen rather than
// a matter of timing.
class FakeWorker final : public IAudioTestWorker {
public:
    explicit FakeWorker(Recorder& rec) : rec_(rec) {}
    void Init(uint32_t, bool online) override { online_ = online; }
    void Release() override {}
    void EvaluateData(AudioTestRequest*) override {}
    int32_t StartRecord(AudioTestRequest* r) override {
        std::lock_guard lock(rec_.m);
        rec_.calls.push_back(name() + ".start(" + r->context + ")");
        rec_.starts.push_back(r);
        return 0;
    }
    int32_t StopRecord(AudioTestRequest* r) override {
        std::lock_guard lock(rec_.m);
        // A stop caused by a start of another context carries an empty context and no save flag,
        // giving "offline.stop()"; a requested one gives "offline.stop(A,save)".
        rec_.calls.push_back(name() + ".stop(" + r->context + (r->isSaveFile ? ",save" : "") + ")");
        rec_.stops.emplace_back(r);
        return 0;
    }

private:
    std::string name() const { return online_ ? "online" : "offline"; }
    Recorder& rec_;
    bool online_ = false;
};

class Sink final : public skiv::extension::IExtensionEventSink {
public:
    // Sinks and replies here belong to the test (a fixture member, a local variable), so this slot
    // hands back the pointer and frees nothing.
    void* DestructorSlot(unsigned int) override { return this; }
    void OnEvent(const char* name, int32_t nameLength, const char* data, int32_t dataLength) override {
        log.Add({std::string(name, size_t(nameLength)), std::string(data, size_t(dataLength))});
    }
    EventLog log;
};

class Reply final : public skiv::extension::IInvokeReply {
public:
    void* DestructorSlot(unsigned int) override { return this; }
    void OnError(int32_t c, const char* message, int32_t length) override {
        ++calls;
        code = c;
        text = std::string(message, size_t(length));
    }
    void OnResult(const char* data, int32_t length) override {
        ++calls;
        code = 0;
        resultLength = length;
        // Reads up to the terminating zero instead of using length, which is kept apart so that a
        // test can check that it counts the terminator too.
        text = data;
    }
    int calls = 0;
    int32_t code = -1;
    int32_t resultLength = 0;
    std::string text;
};

class DispatcherTest : public testing::Test {
protected:
    void SetUp() override { Attach(2); }
    void TearDown() override {
        // Whatever is still awaiting its report is reported, so every request is released.
        std::vector<AudioTestRequest*> pending;
        {
            std::lock_guard lock(rec.m);
            for (AudioTestRequest* r : rec.starts)
                if (!reported.count(r)) pending.push_back(r);
        }
        // Done after the lock is released: Report waits for the dispatcher's thread, and a fake
        // worker called there would need the same mutex. It must also precede Shutdown, because
        // the message needs a running thread to take it.
        for (AudioTestRequest* r : pending) Report(r, 0);
        dispatcher->Shutdown();
    }

    // The processor count decides whether there are workers: 2 gives one per engine, 1 gives none,
    // as the WorkerCount checks below show.
    void Attach(unsigned processors) {
        dispatcher = std::make_unique<CAudioTestDispatcher>(
            WorkerFactory{[this] { return static_cast<IAudioTestWorker*>(new FakeWorker(rec)); },
                          [](IAudioTestWorker* w) { delete static_cast<FakeWorker*>(w); }},
            [processors] { return processors; });
        context.eventSink = &sink;
        context.attached = true;
        context.Lock();
        dispatcher->Start(&context);
        context.Unlock();
    }

    // The answer must have arrived when Dispatch returns, so it is counted before the wait. The
    // wait lets callers read the recorder straight afterwards; it needs a running dispatcher
    // thread.
    Reply Invoke(const std::string& method, const std::string& params) {
        Reply reply;
        dispatcher->Dispatch(method, params, &reply);
        EXPECT_EQ(reply.calls, 1);
        WaitUntilHandled(dispatcher->ThreadId());
        return reply;
    }
    // The engine follows from audioTestType: "MerrowOnline" leads to the online worker, "Local" to
    // the offline one.
    void Start(const std::string& context, bool online = true) {
        Reply r = Invoke("StartRecord", R"({"context":")" + context + R"(","activityType":"t","audioEvalType":"e","audioTestType":")" +
                                            (online ? "MerrowOnline" : "Local") + R"(","stems":["s"]})");
        EXPECT_EQ(r.code, 0);
    }
    // Code 0 is expected even if no recording matches; whether the stop reached a worker shows
    // only in Calls(). The flag is the string "true", since a JSON boolean is rejected.
    void Stop(const std::string& context) {
        Reply r = Invoke("StopRecord", R"({"context":")" + context + R"(","isSaveFile":"true"})");
        EXPECT_EQ(r.code, 0);
    }
    // The library's callback for the latest start of context, as SpeechNotify posts it.
    void ReportLatest(const std::string& context, int32_t score) {
        AudioTestRequest* found = nullptr;
        {
            std::lock_guard lock(rec.m);
            // The set is consulted before r->context is read, so a freed request is not touched.
            // The loop runs to the end, so the newest match wins when a context was started twice.
            for (AudioTestRequest* r : rec.starts)
                if (!reported.count(r) && r->context == context) found = r;  // reported ones are gone
        }
        ASSERT_NE(found, nullptr) << context;
        Report(found, score);
    }
    void Report(AudioTestRequest* r, int32_t score) {
        reported.insert(r);
        // Going through uint32_t keeps the upper half of a 64-bit parameter zero: -1 would travel
        // as 0xFFFFFFFF, not sign-extended.
        PostToThread(dispatcher->ThreadId(), WM_SPEECH_REPORT, uintptr_t(uint32_t(score)), reinterpret_cast<intptr_t>(r));
        WaitUntilHandled(dispatcher->ThreadId());
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(rec.m);
        return rec.calls;
    }
    std::vector<std::string> ReportedContexts() {
        std::vector<std::string> out;
        const std::string key = "\"context\":\t\"";
        for (auto& e : sink.log.Events()) {
            EXPECT_EQ(e.name, "speechDataReport");
            // For context A the key starts at offset 3, after the brace, newline and tab, and is
            // 12 characters long, so at is 15; the next quote is at 16, which leaves "A".
            size_t at = e.data.find(key) + key.size();
            out.push_back(e.data.substr(at, e.data.find('"', at) - at));
        }
        return out;
    }

    // The dispatcher is declared last and so destroyed first, while the recorder, sink and context
    // that it and its workers point to still exist.
    Recorder rec;
    std::set<AudioTestRequest*> reported;
    Sink sink;
    ExtensionContext context;
    std::unique_ptr<CAudioTestDispatcher> dispatcher;
};

struct Scenario {
    const char* name;
    std::vector<std::string> steps;  // "start A", "start B offline", "stop A", "report A"
    std::vector<std::string> calls;
    std::vector<std::string> reports;
};

class DispatcherStateTest : public DispatcherTest, public testing::WithParamInterface<Scenario> {};

// The comparisons run before TearDown reports the leftover starts, so the lists hold only what the
// steps caused.
TEST_P(DispatcherStateTest, FollowsTheRecordingInProgress) {
    for (const std::string& step : GetParam().steps) {
        std::istringstream in(step);
        std::string op, ctx, engine;
        in >> op >> ctx >> engine;
        // Without a third word engine stays empty and the start goes online.
        if (op == "start") Start(ctx, engine != "offline");
        else if (op == "stop") Stop(ctx);
        else if (op == "report") ReportLatest(ctx, 80);
        else FAIL() << step;
    }
    EXPECT_EQ(Calls(), GetParam().calls);
    EXPECT_EQ(ReportedContexts(), GetParam().reports);
}

// Calls are compared whole and in order, so a discarded command shows as a missing entry. In
// OtherContextStopsUnsavedOnItsEngine, starting B online while A records offline first sends the
// stop to A's worker, then the start to the other.
INSTANTIATE_TEST_SUITE_P(
    Table, DispatcherStateTest,
    testing::Values(
        Scenario{"IdleStart", {"start A"}, {"online.start(A)"}, {}},
        Scenario{"OfflineStart", {"start A offline"}, {"offline.start(A)"}, {}},
        Scenario{"SameContextRestarts", {"start A", "start A offline"}, {"online.start(A)", "offline.start(A)"}, {}},
        Scenario{"OtherContextStopsUnsavedOnItsEngine",
                 {"start A offline", "start B"},
                 {"offline.start(A)", "offline.stop()", "online.start(B)"},
                 {}},
        Scenario{"IdleStopDiscarded", {"stop A"}, {}, {}},
        Scenario{"StopSameContext", {"start A offline", "stop A"}, {"offline.start(A)", "offline.stop(A,save)"}, {}},
        Scenario{"StopOtherContextDiscarded", {"start A", "stop B"}, {"online.start(A)"}, {}},
        Scenario{"ReportEndsRecording",
                 {"start A", "stop A", "report A", "stop A"},
                 {"online.start(A)", "online.stop(A,save)"},
                 {"A"}},
        // A stopped recording stays current until its report: a start of another context still
        // sends its worker an unsaved stop, and the recording is reported once, by its report.
        Scenario{"StartWhileStoppedAwaitsReport",
                 {"start A", "stop A", "start B offline", "report A", "stop B", "report B"},
                 {"online.start(A)", "online.stop(A,save)", "online.stop()", "offline.start(B)", "offline.stop(B,save)"},
                 {"A", "B"}},
        Scenario{"ReportOfAnotherKeepsCurrent",
                 {"start A", "start B", "report A", "stop B", "report B"},
                 {"online.start(A)", "online.stop()", "online.start(B)", "online.stop(B,save)"},
                 {"A", "B"}}),
    [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST_F(DispatcherTest, RepliesAndRejections) {
    Reply unknown = Invoke("startRecord", "{}");
    EXPECT_EQ(unknown.code, 1);
    EXPECT_EQ(unknown.text, "");

    // "context解析错误,传入参数：{}"
    Reply empty = Invoke("StartRecord", "{}");
    EXPECT_EQ(empty.code, 2);
    EXPECT_EQ(empty.text, "context\xbd\xe2\xce\xf6\xb4\xed\xce\xf3,\xb4\xab\xc8\xeb\xb2\xce\xca\xfd\xa3\xba{}");
    // Counted in bytes, with two for each Chinese character and the wide colon: 7 + 8 + 1 + 8 + 2
    // + 2 = 28.
    EXPECT_EQ(empty.text.size(), 28u);

    Reply stopBool = Invoke("StopRecord", R"({"context":"c","isSaveFile":true})");
    EXPECT_EQ(stopBool.code, 2);
    EXPECT_EQ(stopBool.text, std::string(texts::kContextError) + texts::kParamsGiven + R"({"context":"c","isSaveFile":true})");

    // Nothing is being recorded, yet a well-formed stop is answered as a success; the empty call
    // list below shows that it went no further.
    Reply stop = Invoke("StopRecord", R"({"context":"c","isSaveFile":"false"})");
    EXPECT_EQ(stop.code, 0);
    EXPECT_EQ(stop.text, "{\"\xb5\xf7\xd3\xc3\xbd\xe1\xb9\xfb" "ret:\":\"\xcd\xa3\xd6\xb9\xc2\xbc\xd2\xf4\"}");
    EXPECT_EQ(stop.resultLength, int32_t(stop.text.size() + 1));
    EXPECT_TRUE(Calls().empty());
}

TEST_F(DispatcherTest, ReportWithoutSinkIsDropped) {
    Start("A");
    context.Lock();
    context.eventSink = nullptr;
    context.Unlock();
    ReportLatest("A", 70);
    EXPECT_EQ(sink.log.Size(), 0u);
    // The recording ended with its report: a stop no longer reaches a worker.
    Stop("A");
    EXPECT_EQ(Calls(), (std::vector<std::string>{"online.start(A)"}));
}

// A second Start on a running dispatcher must add nothing: the thread id stays and each engine
// still has one worker, not two.
TEST_F(DispatcherTest, RestartKeepsThreadAndWorkers) {
    uint32_t thread = dispatcher->ThreadId();
    context.Lock();
    dispatcher->Start(&context);
    context.Unlock();
    EXPECT_EQ(dispatcher->ThreadId(), thread);
    EXPECT_EQ(dispatcher->WorkerCount(kOnline), 1u);
    EXPECT_EQ(dispatcher->WorkerCount(kOffline), 1u);
}

TEST_F(DispatcherTest, WithoutThreadStartIsNotAccepted) {
    dispatcher->Shutdown();
    Reply reply;
    // Dispatch is called directly because Invoke would wait for a thread that has ended.
    dispatcher->Dispatch("StartRecord", R"({"context":"A","activityType":"t","audioEvalType":"e","audioTestType":"x","stems":["s"]})",
                         &reply);
    // The failure travels in the result text, not as an error code. TearDown will call Shutdown a
    // second time, which has to be harmless.
    EXPECT_EQ(reply.code, 0);
    // {"调用结果ret:":"开始录音失败"}
    EXPECT_EQ(reply.text, "{\"\xb5\xf7\xd3\xc3\xbd\xe1\xb9\xfb" "ret:\":\"\xbf\xaa\xca\xbc\xc2\xbc\xd2\xf4\xca\xa7\xb0\xdc\"}");
    EXPECT_TRUE(Calls().empty());
}

class NoWorkerTest : public DispatcherTest {
protected:
    void SetUp() override { Attach(1); }
};

// With no worker to call, no request is recorded and the test posts no report: the dispatcher
// itself reports A when B interrupts it and B when it is stopped, both with score -11.
TEST_F(NoWorkerTest, RecordingsAreReportedWithoutScore) {
    EXPECT_EQ(dispatcher->WorkerCount(kOnline), 0u);
    EXPECT_EQ(dispatcher->WorkerCount(kOffline), 0u);
    Start("A");
    Start("B", false);  // interrupts A
    Stop("B");
    ASSERT_TRUE(sink.log.WaitFor(2));
    auto events = sink.log.Events();
    EXPECT_EQ(events[0].data, plugin_test::report("A", -11, "t", ""));
    EXPECT_EQ(events[1].data, plugin_test::report("B", -11, "t", ""));
    EXPECT_TRUE(Calls().empty());
    // B has already been reported, so a repeated stop must not produce a third event.
    Stop("B");
    EXPECT_EQ(sink.log.Size(), 2u);
}

}  // namespace
}  // namespace voicecheck
