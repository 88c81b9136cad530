/*
 * Runs evaluations on one speech library session per worker. Public calls only post a request to
 * the worker's thread, where Run passes it to the handler that calls the library. Each start first
 * registers a context, and the library later brings its token back to SpeechNotify, which stores
 * the answer in the request and posts request and score to the dispatcher thread. Init must come
 * before any request; Release ends the thread before it deletes the session.
 */
#include "audioTestWorker.h"

#include <memory>
#include <string>

#include "recordings.h"
#include "resultReport.h"
#include "voiceMessages.h"
#include "voiceOs.h"
#include "zarvoLayout.h"  // the records checked against the library's 32-bit layout

namespace voicecheck {

namespace {

constexpr int32_t kErrorTextSize = 260;

std::string lastLibraryError() {
    char buf[kErrorTextSize] = {};
    ZarvoVoice::get_error_str(buf, kErrorTextSize);
    // Ends the text inside the buffer even if the library filled all 260 bytes.
    buf[kErrorTextSize - 1] = '\0';
    return buf;
}

// Deployment settings of the cloud service; never built in, never logged.
struct CloudSettings {
    std::string appKey = os::environment("VOICECHECK_APPKEY").value_or("");
    std::string secretKey = os::environment("VOICECHECK_SECRETKEY").value_or("");
    std::string serverUrl = os::environment("VOICECHECK_SERVERURL").value_or("");
};

}  // namespace

// Copies no text: para keeps pointers into request, so request must stay alive and unchanged while
// the library reads para. A choice passes its stems as the answer list, reading passes one
// reference text; a choice online, for example, gets coreType 15.
void FillStartPara(ZarvoVoice::_SDKSTARTPARA& para, const AudioTestRequest& request, bool online) {
    para.reserved4 = "aidemo";
    if (request.evalType == kChoice) {
        para.coreType = online ? 15 : 14;
        for (const std::string& stem : request.stems) para.answerList.push_back(stem.c_str());
    } else {
        para.coreType = online ? 9 : 8;
        para.refText = request.refText.c_str();
    }
}

void SpeechNotify(void* context, const char* data, int32_t length) {
    // Taking the token removes the registration, so a repeated callback with the same token stops
    // at the next line.
    std::unique_ptr<NotifyContext> notify = Registrations().Take(context);
    if (!notify) return;
    AudioTestRequest* request = notify->request;
    std::string text = data && length > 0 ? std::string(data, size_t(length)) : std::string();
    // Missing or empty data parses as no JSON, so the report still goes out, with score -11.
    ParsedResult parsed = ParseResult(text.c_str(), request->evalType == kChoice);
    request->answer = parsed.answer;
    // The answer is stored before this post because the request then belongs to the receiver and
    // must not be touched here again. The cast through uint32_t keeps the score to 32 bits: -11
    // travels as 4294967285 and becomes -11 again when read as int32_t.
    PostToThread(notify->dispatcherThreadId, WM_SPEECH_REPORT, uintptr_t(uint32_t(parsed.score)),
                 reinterpret_cast<intptr_t>(request));
    // Set last, so a waiting worker goes on only after the report was posted.
    if (notify->resultEvent) notify->resultEvent->Set();
}

void CAudioTestWorkerAL::Init(uint32_t dispatcherThreadId, bool online) {
    // Read once, at the first Init in the process; later workers share these values.
    static const CloudSettings cloud;
    std::string logPath = AudioLogPath();
    ZarvoVoice::_SDKNEWPARA para;
    para.appKey = cloud.appKey.c_str();
    para.secretKey = cloud.secretKey.c_str();
    para.serverUrl = cloud.serverUrl.c_str();
    para.cloud = online ? 1 : 0;
    para.logPath = logPath.c_str();
    // Declared outside the branch because para.modelPaths keeps pointers into these strings until
    // session_new returns.
    std::vector<std::pair<const char*, std::string>> models;
    if (!online) {
        models = OfflineModelPaths(HostFolder(os::hostExecutablePath(), os::pathSeparator()), os::pathSeparator());
        for (auto& [key, path] : models) para.modelPaths[key] = path.c_str();
    }
    session_ = ZarvoVoice::session_new(&para);
    if (session_ < 0) lastLibraryError();  // nobody to tell; later calls on the session decide
    online_ = online;
    dispatcherThreadId_ = dispatcherThreadId;
    // Started last: the new thread reads session_, online_ and dispatcherThreadId_ without a lock.
    thread_.Start([this] { Run(); });
}

void CAudioTestWorkerAL::Release() {
    if (released_ || !thread_.Started()) return;
    released_ = true;
    // The thread ends before the session goes, so no call on it is in flight.
    thread_.QuitAndJoin();
    ZarvoVoice::session_delete(session_);
    // Stays behind session_delete, since callbacks may still look up their tokens until the
    // session is gone.
    Registrations().Drop(this);
}

bool CAudioTestWorkerAL::Register(AudioTestRequest* request, AutoResetEvent* resultEvent) {
    // The context enters the table before the library learns the token, so even an immediate
    // callback finds it.
    void* token = Registrations().Add(this, std::make_unique<NotifyContext>(NotifyContext{request, dispatcherThreadId_, resultEvent}));
    if (ZarvoVoice::session_set_notify(session_, token, SpeechNotify) >= 0) return true;
    Registrations().Take(token);  // not registered: no callback can carry it
    return false;
}

int32_t CAudioTestWorkerAL::Post(uint32_t id, AudioTestRequest* request) {
    if (!thread_.Started()) return -1;
    return PostToThread(thread_.Id(), id, 0, reinterpret_cast<intptr_t>(request)) ? 0 : -1;
}

void CAudioTestWorkerAL::EvaluateData(AudioTestRequest* request) { Post(WM_EVALUATE_DATA, request); }
int32_t CAudioTestWorkerAL::StartRecord(AudioTestRequest* request) { return Post(WM_START_RECORD, request); }
int32_t CAudioTestWorkerAL::StopRecord(AudioTestRequest* request) { return Post(WM_STOP_RECORD, request); }

void CAudioTestWorkerAL::Run() {
    if (dispatcherThreadId_ == 0) return;
    ThreadMessage msg;
    // False here means the quit message. It is queued behind earlier requests, so those are still
    // handled before Release's join returns.
    while (TakeMessage(msg)) {
        auto* request = reinterpret_cast<AudioTestRequest*>(msg.lParam);
        switch (msg.id) {
            case WM_START_RECORD: OnStartRecord(request); break;
            case WM_STOP_RECORD: OnStopRecord(request); break;
            case WM_EVALUATE_DATA: OnEvaluateData(request); break;
            default: break;
        }
    }
}

void CAudioTestWorkerAL::OnStartRecord(AudioTestRequest* request) {
    if (!request) return;
    ZarvoVoice::_SDKSTARTPARA para;
    FillStartPara(para, *request, online_);
    para.rateScale = request->rateScale;
    // No event is passed, as nobody waits for a recording's result: this thread must stay free to
    // take the stop message.
    if (!Register(request, nullptr)) return;
    if (ZarvoVoice::session_start(session_, &para) >= 0) ZarvoVoice::start_record();
}

// Owns the stop request and deletes it after the library call that reads wavPath. It must be a
// different object from the request registered by OnStartRecord, which SpeechNotify still writes
// to.
void CAudioTestWorkerAL::OnStopRecord(AudioTestRequest* request) {
    if (!request) return;
    ZarvoVoice::stop_record_eval(session_, request->isSaveFile ? request->wavPath.c_str() : nullptr);
    delete request;
}

// Feeds a complete recording and blocks this thread until SpeechNotify sets resultEvent_, so later
// messages stay queued meanwhile. The audio behind audioData must stay valid until it has been
// fed.
void CAudioTestWorkerAL::OnEvaluateData(AudioTestRequest* request) {
    if (!request) return;
    // Signalled at construction and again at the end of this handler, so the first evaluation
    // passes at once.
    idleEvent_.Wait();
    ZarvoVoice::_SDKSTARTPARA para;
    FillStartPara(para, *request, online_);
    bool registered = Register(request, &resultEvent_);
    if (!registered) lastLibraryError();
    ZarvoVoice::session_start(session_, &para);
    ZarvoVoice::session_feed(session_, reinterpret_cast<const char*>(request->audioData), request->audioSize);
    ZarvoVoice::session_feed_end(session_);
    // Without a registration no result can arrive: waiting would stop this worker for good.
    if (registered) resultEvent_.Wait();
    idleEvent_.Set();
}

}  // namespace voicecheck
