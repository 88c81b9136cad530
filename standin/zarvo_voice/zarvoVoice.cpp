// Stand-in for the speech evaluation library: same functions, same calling contract. It "records"
// the WAV file named by ZARVO_VOICE_INPUT (or silence), saves it when asked, and scores how much
// of it is voiced against what the reference asks for.
#include "zarvoVoice.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wavAudio.h"
#include "zarvoStandin.h"

namespace {

using zarvo_standin::kSampleRate;

// Copies of what session_start was given, so scoring later does not depend on the caller's
// pointers still being valid.
struct Evaluation {
    int32_t coreType = -1;
    std::string refText;
    std::vector<std::string> answers;
    float rateScale = 1.0f;
};

// An evaluation moves from started to recording and ends in stop_record_eval, or goes from started
// straight to session_feed_end when the audio is fed in.
struct Session {
    bool cloud = false;
    void* notifyContext = nullptr;
    ZarvoVoice::SpeechCallback callback = nullptr;
    bool started = false;
    bool recording = false;
    Evaluation eval;
    // Holds fed bytes undecoded, because whether they form a WAV file or raw samples is decided
    // only at the end.
    std::vector<uint8_t> fed;
};

// Immortal: callbacks may still run while the process ends.
struct Library {
    // Guards the fields of Library, not those of a Session. It is not recursive, so knob, logCall,
    // fail and findSession must not be called while it is held.
    std::mutex m;
    std::condition_variable callbacksCv;
    std::map<int32_t, Session*> sessions;
    int32_t nextSession = 1;
    std::string lastError;
    std::string callLog;
    std::map<std::string, std::string> knobs;
    uint64_t callbacksDone = 0;
};

Library& lib() {
    static Library* l = new Library;
    return *l;
}

// session_start and start_record come from the same thread; start_record takes no session.
thread_local int32_t lastStartedSession = -1;

// A value set through SetKnob wins over the environment, even when it is empty. The result is a
// copy and stays valid after the lock is released.
std::string knob(const char* name) {
    Library& l = lib();
    {
        std::lock_guard lock(l.m);
        auto it = l.knobs.find(name);
        if (it != l.knobs.end()) return it->second;
    }
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The added commas make only whole names match. Spaces are not trimmed, so a name written after a
// comma and a space is not found.
bool failing(const char* function) {
    std::string list = "," + knob("ZARVO_VOICE_FAIL") + ",";
    return list.find(std::string(",") + function + ",") != std::string::npos;
}

void logCall(const std::string& line) {
    Library& l = lib();
    std::lock_guard lock(l.m);
    l.callLog += line;
    l.callLog += '\n';
}

// Keeps one error text for the whole process. A later success does not clear it, so it has meaning
// only right after a call that returned -1.
int32_t fail(const std::string& error) {
    Library& l = lib();
    std::lock_guard lock(l.m);
    l.lastError = error;
    return -1;
}

// The pointer is used after the lock is released, so a session must not be deleted while another
// call is still working with it.
Session* findSession(int32_t id) {
    Library& l = lib();
    std::lock_guard lock(l.m);
    auto it = l.sessions.find(id);
    return it == l.sessions.end() ? nullptr : it->second;
}

std::vector<int16_t> heardAudio() {
    std::vector<int16_t> samples;
    std::string input = knob("ZARVO_VOICE_INPUT");
    // Silence means one second of zero samples, and it also replaces an input file that cannot be
    // read.
    if (input.empty() || !zarvo_standin::ReadWav(input, samples)) samples.assign(kSampleRate, 0);
    return samples;
}

// Words are separated by white space only, so a sentence written without spaces counts as one.
size_t wordCount(const std::string& text) {
    std::istringstream in(text);
    size_t n = 0;
    for (std::string w; in >> w;) ++n;
    return n;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

constexpr size_t kFrame = kSampleRate / 50;  // 20 ms
constexpr double kVoicedRms = 1000.0;
constexpr double kSecondsPerWord = 0.35;

// Seconds of voiced 20 ms frames, and their share of all frames.
void voicing(const std::vector<int16_t>& samples, double& voicedSeconds, double& voicedShare) {
    // Only whole frames of 320 samples count and a shorter rest is dropped. One second has 50
    // frames; with 25 of them voiced the results are 0.5 seconds and a share of 0.5.
    size_t frames = samples.size() / kFrame, voiced = 0;
    for (size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (size_t i = 0; i < kFrame; ++i) {
            double s = samples[f * kFrame + i];
            sum += s * s;
        }
        if (std::sqrt(sum / kFrame) > kVoicedRms) ++voiced;
    }
    voicedSeconds = double(voiced) * kFrame / kSampleRate;
    voicedShare = frames ? double(voiced) / double(frames) : 0.0;
}

double oneDecimal(double v) { return std::round(v * 10.0) / 10.0; }

// A reading is scored by how much of the reference it covers and how little of it is silence;
// a choice recognises the candidate whose length fits the voiced speech best.
std::string evaluate(const Evaluation& eval, const std::vector<int16_t>& samples) {
    double voicedSeconds, voicedShare;
    voicing(samples, voicedSeconds, voicedShare);
    cJSON* root = cJSON_CreateObject();
    cJSON_AddStringToObject(root, "version", "standin-1");
    cJSON* result = cJSON_AddObjectToObject(root, "result");
    cJSON_AddNumberToObject(result, "coreType", eval.coreType);
    cJSON* details = cJSON_CreateArray();
    double overall = 0;
    bool choice = eval.coreType == 14 || eval.coreType == 15;
    if (choice) {
        size_t best = 0;
        double bestFit = -1;
        for (size_t i = 0; i < eval.answers.size(); ++i) {
            // Counting at least one word keeps the expected time above zero, which the division
            // below needs.
            double expected = kSecondsPerWord * double(std::max<size_t>(1, wordCount(eval.answers[i])));
            // With 0.56 seconds voiced, a two-word answer expects 0.7 and fits 0.8, while a
            // one-word answer expects 0.35 and fits 0.4. Twice the expected time or more gives 0.
            double fit = 1.0 - std::min(1.0, std::fabs(voicedSeconds - expected) / expected);
            // The strict comparison keeps the earliest answer when two fit equally well.
            if (fit > bestFit) bestFit = fit, best = i;
        }
        // Without this check silence would still name the first answer, and an empty list would
        // turn the starting fit of -1 into a negative score.
        if (voicedSeconds > 0 && !eval.answers.empty()) {
            overall = 100.0 * bestFit;
            cJSON* d = cJSON_CreateObject();
            cJSON_AddStringToObject(d, "char", eval.answers[best].c_str());
            cJSON_AddNumberToObject(d, "score", oneDecimal(overall));
            cJSON_AddItemToArray(details, d);
        }
    } else {
        double expected = kSecondsPerWord * double(std::max<size_t>(1, wordCount(eval.refText)));
        // Four words expect 1.4 seconds. If 0.7 seconds are voiced in a recording of 1.4, coverage
        // and voiced share are both 0.5 and the score is 25.
        overall = 100.0 * std::min(1.0, voicedSeconds / expected) * voicedShare;
        for (const std::string& w : words(eval.refText)) {
            cJSON* d = cJSON_CreateObject();
            cJSON_AddStringToObject(d, "char", w.c_str());
            cJSON_AddItemToArray(details, d);
        }
    }
    // The scale applies to the overall score only; a choice's detail score stays unscaled. A score
    // of 80 with a scale of 1.5 is capped at 100.
    overall = oneDecimal(std::min(100.0, overall * double(eval.rateScale)));
    cJSON_AddNumberToObject(result, "overall", overall);
    // From here root owns details, so deleting root frees the whole tree. The printed text is a
    // separate allocation with its own release.
    cJSON_AddItemToObject(result, "details", details);
    char* text = cJSON_PrintUnformatted(root);
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(root);
    return out;
}

// Delivers the result on a thread of its own, as the library does.
void deliver(Session* s, int32_t session, std::string result) {
    void* context = s->notifyContext;
    ZarvoVoice::SpeechCallback callback = s->callback;
    // A registration serves one result: the next evaluation delivers nothing unless
    // session_set_notify is called again.
    s->notifyContext = nullptr;
    s->callback = nullptr;
    if (!callback) return;
    int delayMs = std::atoi(knob("ZARVO_VOICE_DELAY_MS").c_str());
    // Everything is captured by value, so the thread does not touch the session, which may be
    // deleted before the callback runs.
    std::thread([=] {
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        logCall("callback session=" + std::to_string(session));
        // The result text belongs to this thread and is valid only during the callback.
        callback(context, result.c_str(), int32_t(result.size()));
        Library& l = lib();
        {
            std::lock_guard lock(l.m);
            // Counted after the callback has returned, so a waiter that sees the new count knows
            // the callback is finished with its context.
            ++l.callbacksDone;
        }
        l.callbacksCv.notify_all();
    }).detach();
}

}  // namespace

namespace ZarvoVoice {

int32_t session_new(_SDKNEWPARA* para) {
    if (!para) return fail("session_new: no parameters");
    std::ostringstream line;
    line << "session_new cloud=" << int(para->cloud) << " logPath=" << (para->logPath ? para->logPath : "(null)")
         << " models=" << para->modelPaths.size();
    // Sorted by key so that the log line does not depend on the order in which modelPaths yields
    // its entries.
    std::map<std::string, std::string> models;
    for (auto& [key, path] : para->modelPaths) models[key] = path;
    for (auto& [key, path] : models) line << ' ' << key << '=' << path;
    logCall(line.str());
    // The call is already logged when it is refused, but no session is created and no number is
    // used up.
    if (failing("session_new")) return fail("session_new: refused by ZARVO_VOICE_FAIL");
    auto* s = new Session;
    s->cloud = para->cloud != 0;
    Library& l = lib();
    std::lock_guard lock(l.m);
    int32_t id = l.nextSession++;
    l.sessions[id] = s;
    return id;
}

// The context must stay valid until the callback has returned. A null callback is accepted, and
// the result is then dropped.
int32_t session_set_notify(int32_t session, void* context, SpeechCallback callback) {
    logCall("session_set_notify session=" + std::to_string(session));
    if (failing("session_set_notify")) return fail("session_set_notify: refused by ZARVO_VOICE_FAIL");
    Session* s = findSession(session);
    if (!s) return fail("session_set_notify: no such session");
    s->notifyContext = context;
    s->callback = callback;
    return 0;
}

int32_t session_start(int32_t session, _SDKSTARTPARA* para) {
    std::ostringstream line;
    line << "session_start session=" << session;
    if (para) {
        line << " coreType=" << para->coreType << " tag=" << (para->reserved4 ? para->reserved4 : "")
             << " refText=" << (para->refText ? para->refText : "") << " answerList=";
        for (size_t i = 0; i < para->answerList.size(); ++i) line << (i ? "|" : "") << para->answerList[i];
        line << " rateScale=" << para->rateScale << " audio=" << para->audioType << '/' << para->sampleRate << '/'
             << para->channel << '/' << para->sampleBytes;
    }
    logCall(line.str());
    if (failing("session_start")) return fail("session_start: refused by ZARVO_VOICE_FAIL");
    Session* s = findSession(session);
    if (!s || !para) return fail("session_start: no such session");
    // A start abandons an evaluation still in progress on the session.
    s->eval = Evaluation{};
    s->eval.coreType = para->coreType;
    s->eval.refText = para->refText ? para->refText : "";
    for (const char* a : para->answerList) s->eval.answers.push_back(a ? a : "");
    s->eval.rateScale = para->rateScale;
    s->started = true;
    s->recording = false;
    s->fed.clear();
    // Remembered per thread for start_record, which therefore fails on a thread that has not
    // started a session itself.
    lastStartedSession = session;
    return 0;
}

int32_t start_record() {
    logCall("start_record session=" + std::to_string(lastStartedSession));
    Session* s = findSession(lastStartedSession);
    if (!s || !s->started) return fail("start_record: no evaluation started");
    s->recording = true;
    return 0;
}

// The saved file and the score come from the same samples. The session leaves the recording state
// before scoring, so a second stop without a new start fails.
int32_t stop_record_eval(int32_t session, const char* path) {
    logCall("stop_record_eval session=" + std::to_string(session) + " path=" + (path ? path : "(null)"));
    Session* s = findSession(session);
    if (!s || !s->recording) return fail("stop_record_eval: not recording");
    s->recording = false;
    s->started = false;
    std::vector<int16_t> samples = heardAudio();
    int32_t rc = 0;
    // A failed save makes the call return -1, yet the result is still delivered below.
    if (path && !zarvo_standin::WriteWav(path, samples)) rc = fail(std::string("stop_record_eval: cannot write ") + path);
    deliver(s, session, evaluate(s->eval, samples));
    return rc;
}

int32_t session_feed(int32_t session, const char* data, int32_t length) {
    Session* s = findSession(session);
    if (!s || !s->started) return fail("session_feed: no evaluation started");
    // Null data or a length of zero or less adds nothing and still succeeds.
    if (data && length > 0) s->fed.insert(s->fed.end(), data, data + length);
    return 0;
}

int32_t session_feed_end(int32_t session) {
    logCall("session_feed_end session=" + std::to_string(session));
    Session* s = findSession(session);
    if (!s || !s->started) return fail("session_feed_end: no evaluation started");
    s->started = false;
    std::vector<int16_t> samples;
    // Bytes that do not parse as WAV are taken as raw little-endian samples. Five bytes give two
    // samples and the odd last byte is ignored.
    if (!zarvo_standin::ParseWav(s->fed, samples)) {
        // Raw 16 kHz mono 16-bit samples.
        samples.resize(s->fed.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = int16_t(uint16_t(uint8_t(s->fed[2 * i])) | uint16_t(uint8_t(s->fed[2 * i + 1])) << 8);
    }
    s->fed.clear();
    deliver(s, session, evaluate(s->eval, samples));
    return 0;
}

// Does not wait for a callback still on its way. An unknown session returns -1 without changing
// the stored error text.
int32_t session_delete(int32_t session) {
    logCall("session_delete session=" + std::to_string(session));
    Session* s = nullptr;
    {
        Library& l = lib();
        std::lock_guard lock(l.m);
        auto it = l.sessions.find(session);
        if (it == l.sessions.end()) return -1;
        s = it->second;
        l.sessions.erase(it);
    }
    delete s;
    return 0;
}

void get_error_str(char* buffer, int32_t size) {
    if (!buffer || size <= 0) return;
    Library& l = lib();
    std::lock_guard lock(l.m);
    // A text longer than the buffer is cut, and the copy always ends with a zero.
    std::snprintf(buffer, size_t(size), "%s", l.lastError.c_str());
}

}  // namespace ZarvoVoice

namespace ZarvoStandin {

void SetKnob(const char* name, const char* value) {
    Library& l = lib();
    std::lock_guard lock(l.m);
    if (value)
        l.knobs[name] = value;
    else
        l.knobs.erase(name);
}

// Calling with a null buffer just measures the log. The returned length leaves out the closing
// zero, so a full copy needs one byte more.
size_t CopyCallLog(char* buffer, size_t size) {
    Library& l = lib();
    std::lock_guard lock(l.m);
    if (buffer && size > 0) std::snprintf(buffer, size, "%s", l.callLog.c_str());
    return l.callLog.size();
}

void ClearCallLog() {
    Library& l = lib();
    std::lock_guard lock(l.m);
    l.callLog.clear();
}

uint64_t CallbacksDone() {
    Library& l = lib();
    std::lock_guard lock(l.m);
    return l.callbacksDone;
}

// The count runs since process start and is not reset by ClearCallLog, so take CallbacksDone
// before the action and wait for that value plus one. A count already reached returns at once, and
// a timeout gives false.
bool WaitCallbacks(uint64_t count, int timeoutMs) {
    Library& l = lib();
    std::unique_lock lock(l.m);
    return l.callbacksCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return l.callbacksDone >= count; });
}

}  // namespace ZarvoStandin
