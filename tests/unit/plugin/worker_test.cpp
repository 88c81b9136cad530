// A worker against the stand-in speech library: what it passes to the library and what comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "audioTestWorker.h"
#include "pluginTestSupport.h"
#include "recordings.h"
#include "voiceMessages.h"
#include "voiceOs.h"

namespace voicecheck {
namespace {

// Stands where the dispatcher thread stands: receives the reports.
class ReportCollector {
public:
    ReportCollector() {
        thread_.Start([this] {
            ThreadMessage msg;
            while (TakeMessage(msg)) {
                if (msg.id != WM_SPEECH_REPORT) continue;
                std::unique_ptr<AudioTestRequest> r(reinterpret_cast<AudioTestRequest*>(msg.lParam));
                std::lock_guard lock(m_);
                reports_.push_back({int32_t(uint32_t(msg.wParam)), r->context, r->answer});
                cv_.notify_all();
            }
        });
    }
    struct Report {
        int32_t score;
        std::string context, answer;
    };
    bool WaitFor(size_t n) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reports_.size() >= n; });
    }
    std::vector<Report> Reports() {
        std::lock_guard lock(m_);
        return reports_;
    }
    uint32_t Id() const { return thread_.Id(); }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Report> reports_;
    MessageThread thread_;
};

class WorkerTest : public testing::Test {
protected:
    void SetUp() override {
        input = plugin_test::writeWav(std::filesystem::temp_directory_path() / "voicecheck-worker" / "input.wav", 1.0, 1.0);
        ZarvoStandin::SetKnob("ZARVO_VOICE_INPUT", input.c_str());
        ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "");
        ZarvoStandin::ClearCallLog();
    }
    void TearDown() override {
        ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "");
        ZarvoStandin::SetKnob("ZARVO_VOICE_INPUT", nullptr);
    }

    static AudioTestRequest* Request(const std::string& context, int32_t evalType, std::vector<std::string> stems,
                                     float rateScale = 1.0f) {
        auto* r = new AudioTestRequest;
        r->context = context;
        r->evalType = evalType;
        if (evalType == kChoice) r->stems = std::move(stems);
        else r->refText = stems.front();
        r->rateScale = rateScale;
        return r;
    }
    static AudioTestRequest* Stop(const std::string& path = "") {
        auto* s = new AudioTestRequest;
        s->wavPath = path;
        s->isSaveFile = !path.empty();
        return s;
    }

    std::string input;
    ReportCollector collector;
};

struct StartCase {
    const char* name;
    bool online;
    int32_t evalType;
    std::vector<std::string> stems;
    const char* started;  // what the library saw in session_start
    int32_t score;
    const char* answer;
    float rateScale = 1.0f;
};

class WorkerStartTest : public WorkerTest, public testing::WithParamInterface<StartCase> {};

TEST_P(WorkerStartTest, StartsTheEvaluationTheRequestAsksFor) {
    const StartCase& c = GetParam();
    CAudioTestWorkerAL worker;
    worker.Init(collector.Id(), c.online);
    ASSERT_EQ(worker.StartRecord(Request("r1", c.evalType, c.stems, c.rateScale)), 0);
    ASSERT_EQ(worker.StopRecord(Stop()), 0);
    ASSERT_TRUE(collector.WaitFor(1));
    auto starts = plugin_test::callsOf("session_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(c.started), std::string::npos) << starts[0];
    EXPECT_NE(starts[0].find("tag=aidemo"), std::string::npos);
    EXPECT_NE(starts[0].find("audio=wav/16000/1/2"), std::string::npos);
    EXPECT_EQ(plugin_test::callsOf("start_record").size(), 1u);
    auto stops = plugin_test::callsOf("stop_record_eval");
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_NE(stops[0].find("path=(null)"), std::string::npos);
    auto reports = collector.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].context, "r1");
    EXPECT_EQ(reports[0].score, c.score);
    EXPECT_EQ(reports[0].answer, c.answer);
}

// The input is 1 s of tone and 1 s of silence. A reading of two words (0.7 s) is fully covered
// and half voiced: 50, and 75 with the request's scale of 1.5. Of the choices, the three-word one
// (1.05 s) fits 1 s best: 95.2.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerStartTest,
    testing::Values(
        StartCase{"OnlineReading", true, kReading, {"good morning"}, "coreType=9 tag=aidemo refText=good morning answerList= rateScale=1 ", 50, ""},
        StartCase{"ScaledReading", true, kReading, {"good morning"},
                  "coreType=9 tag=aidemo refText=good morning answerList= rateScale=1.5 ", 75, "", 1.5f},
        StartCase{"OfflineReading", false, kReading, {"good morning"}, "coreType=8 tag=aidemo refText=good morning answerList= ", 50, ""},
        StartCase{"OnlineChoice", true, kChoice, {"yes", "good morning", "see you later"},
                  "coreType=15 tag=aidemo refText= answerList=yes|good morning|see you later ", 95, "see you later"},
        StartCase{"OfflineChoice", false, kChoice, {"see you later", "yes", "no"},
                  "coreType=14 tag=aidemo refText= answerList=see you later|yes|no ", 95, "see you later"}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(WorkerTest, SessionParameters) {
    CAudioTestWorkerAL online, offline;
    online.Init(collector.Id(), true);
    offline.Init(collector.Id(), false);
    auto news = plugin_test::callsOf("session_new");
    ASSERT_EQ(news.size(), 2u);
    EXPECT_NE(news[0].find("cloud=1 logPath=" + AudioLogPath() + " models=0"), std::string::npos) << news[0];
    std::string host = HostFolder(os::hostExecutablePath(), os::pathSeparator());
    EXPECT_NE(news[1].find("cloud=0"), std::string::npos) << news[1];
    EXPECT_NE(news[1].find(" models=4 "), std::string::npos) << news[1];
    auto under = [&](std::string suffix) {
        std::replace(suffix.begin(), suffix.end(), '/', os::pathSeparator());
        return host + suffix;
    };
    EXPECT_NE(news[1].find("en.word.score=" + under("/res/merrow/eval/bin/eng.wrd.pydnn.16bit")), std::string::npos) << news[1];
    EXPECT_NE(news[1].find("en.pcha.score=" + under("/res/merrow/eval/bin/eng.pcha.pydnn.16bit")), std::string::npos);
}

TEST_F(WorkerTest, SavesWhereTheStopSays) {
    CAudioTestWorkerAL worker;
    worker.Init(collector.Id(), true);
    auto path = std::filesystem::temp_directory_path() / "voicecheck-worker" / "saved.wav";
    std::filesystem::remove(path);
    worker.StartRecord(Request("r1", kReading, {"good morning"}));
    worker.StopRecord(Stop(path.string()));
    ASSERT_TRUE(collector.WaitFor(1));
    EXPECT_EQ(std::filesystem::file_size(path), std::filesystem::file_size(input));
}

TEST_F(WorkerTest, FailingStartRecordsAndReportsNothing) {
    CAudioTestWorkerAL worker;
    worker.Init(collector.Id(), true);
    for (const char* failing : {"session_start", "session_set_notify"}) {
        ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", failing);
        ZarvoStandin::ClearCallLog();
        auto* lost = Request("lost", kReading, {"good morning"});
        worker.StartRecord(lost);
        WaitUntilHandled(worker.ThreadId());
        EXPECT_TRUE(plugin_test::callsOf("start_record").empty()) << failing;
        EXPECT_EQ(plugin_test::callsOf("session_start").size(), std::string(failing) == "session_start" ? 1u : 0u);
        worker.StopRecord(Stop());
        WaitUntilHandled(worker.ThreadId());
        delete lost;  // never reported: the test still owns it
    }
    // The next recording is the first report this worker produces.
    ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "");
    worker.StartRecord(Request("next", kReading, {"good morning"}));
    worker.StopRecord(Stop());
    ASSERT_TRUE(collector.WaitFor(1));
    auto reports = collector.Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].context, "next");
}

TEST_F(WorkerTest, FailedSessionStillServes) {
    ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "session_new");
    CAudioTestWorkerAL worker;
    worker.Init(collector.Id(), true);
    ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "");
    auto* r = Request("r1", kReading, {"good morning"});
    EXPECT_EQ(worker.StartRecord(r), 0);
    WaitUntilHandled(worker.ThreadId());
    // The library refuses calls on the negative session: nothing starts.
    EXPECT_TRUE(plugin_test::callsOf("start_record").empty());
    EXPECT_NE(plugin_test::callsOf("session_set_notify").at(0).find("session=-1"), std::string::npos);
    delete r;
}

TEST_F(WorkerTest, EvaluatesAudioInMemory) {
    CAudioTestWorkerAL worker;
    worker.Init(collector.Id(), false);
    std::vector<uint8_t> audio = plugin_test::wavBytes(0.5, 1.5);
    auto* r = Request("mem", kReading, {"hello"});
    r->audioData = audio.data();
    r->audioSize = int32_t(audio.size());
    worker.EvaluateData(r);
    ASSERT_TRUE(collector.WaitFor(1));
    // One word (0.35 s) covered by 0.5 s of voice, a quarter of the audio voiced: 25.
    EXPECT_EQ(collector.Reports()[0].score, 25);
    EXPECT_NE(plugin_test::callsOf("session_start").at(0).find("coreType=8"), std::string::npos);
}

}  // namespace
}  // namespace voicecheck

namespace voicecheck {
namespace {

// A recording that did not start leaves its registration with the library; a stop then hands that
// registration the result of the recording still running. Each registration is released once, and
// a result that arrives after the next registration was made still finds its request.
class UnstartedRegistrationTest : public WorkerTest, public testing::WithParamInterface<const char*> {};

TEST_P(UnstartedRegistrationTest, IsReleasedOnceAndStillReported) {
    ZarvoStandin::SetKnob("ZARVO_VOICE_DELAY_MS", GetParam());
    {
        CAudioTestWorkerAL worker;
        worker.Init(collector.Id(), true);
        auto* first = Request("c", kReading, {"good morning"});
        worker.StartRecord(first);
        WaitUntilHandled(worker.ThreadId());
        ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "session_start");
        worker.StartRecord(Request("c", kReading, {"good morning"}));
        WaitUntilHandled(worker.ThreadId());
        ZarvoStandin::SetKnob("ZARVO_VOICE_FAIL", "");
        worker.StopRecord(Stop());
        // With a delay, the next registration is made while the stop's result is still on its way.
        worker.StartRecord(Request("d", kReading, {"good morning"}));
        worker.StopRecord(Stop());
        ASSERT_TRUE(collector.WaitFor(2));
        auto reports = collector.Reports();
        std::vector<std::string> contexts{reports[0].context, reports[1].context};
        std::sort(contexts.begin(), contexts.end());
        EXPECT_EQ(contexts, (std::vector<std::string>{"c", "d"}));
        // The first registration was replaced by the second and is never answered: it is the one
        // left, and it goes with the session.
        EXPECT_EQ(Registrations().Count(&worker), 1u);
        worker.Release();
        EXPECT_EQ(Registrations().Count(&worker), 0u);
        delete first;  // never reported: the test still owns it
    }
    ZarvoStandin::SetKnob("ZARVO_VOICE_DELAY_MS", nullptr);
}

INSTANTIATE_TEST_SUITE_P(Delays, UnstartedRegistrationTest, testing::Values("0", "300"));

TEST(NotifyRegistryTest, KeepsTheNewestOfAnOwnerAndIgnoresUnknownTokens) {
    NotifyRegistry registry;
    int a = 0, b = 0;
    std::vector<void*> tokens;
    for (size_t i = 0; i < NotifyRegistry::kKept + 2; ++i) tokens.push_back(registry.Add(&a, std::make_unique<NotifyContext>()));
    void* other = registry.Add(&b, std::make_unique<NotifyContext>());
    EXPECT_EQ(registry.Count(&a), NotifyRegistry::kKept);
    EXPECT_EQ(registry.Take(tokens[0]), nullptr);
    EXPECT_EQ(registry.Take(tokens[1]), nullptr);
    EXPECT_NE(registry.Take(tokens.back()), nullptr);
    EXPECT_EQ(registry.Take(tokens.back()), nullptr);  // a second callback with the same value
    EXPECT_EQ(registry.Take(nullptr), nullptr);
    registry.Drop(&a);
    EXPECT_EQ(registry.Count(&a), 0u);
    EXPECT_NE(registry.Take(other), nullptr);
}

}  // namespace
}  // namespace voicecheck
