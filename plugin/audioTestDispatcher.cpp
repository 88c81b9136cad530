/*
 * Accepts named commands, turns their parameters into heap-allocated requests and posts these to
 * one dispatcher thread, which passes them to the engine workers and raises an event with the
 * score. The immediate reply says only whether the request was queued; the score follows later.
 * Ownership of a request travels with its message, and HandleReport frees a recording once it has
 * been reported.
 */
#include "audioTestDispatcher.h"

#include "recordings.h"
#include "requestParams.h"
#include "resultReport.h"
#include "voiceMessages.h"
#include "voiceOs.h"
#include "voiceTexts.h"

namespace voicecheck {

namespace {

constexpr char kReportEvent[] = "speechDataReport";
// Reply of a StopRecord that could not be queued.
constexpr char kRecordStopFailed[] = "\xcd\xa3\xd6\xb9\xc2\xbc\xd2\xf4\xca\xa7\xb0\xdc";  // 停止录音失败

void replyError(skiv::extension::IInvokeReply* reply, int32_t code, const std::string& message) {
    if (reply) reply->OnError(code, message.c_str(), int32_t(message.size()));
}

void replyResult(skiv::extension::IInvokeReply* reply, const std::string& text) {
    // The length includes the terminating zero, so a two-byte text is sent as 3; replyError passes
    // the bare size.
    if (reply) reply->OnResult(text.c_str(), int32_t(text.size() + 1));
}

}  // namespace

WorkerFactory SpeechLibraryWorkers() {
    return WorkerFactory{
        [] { return static_cast<IAudioTestWorker*>(new CAudioTestWorkerAL); },
        [](IAudioTestWorker* w) { delete static_cast<CAudioTestWorkerAL*>(w); },
    };
}

CAudioTestDispatcher::CAudioTestDispatcher(WorkerFactory workers, std::function<unsigned()> logicalProcessors)
    : workers_(std::move(workers)),
      logicalProcessors_(logicalProcessors ? std::move(logicalProcessors) : std::function<unsigned()>(os::logicalProcessors)) {}

void CAudioTestDispatcher::Start(ExtensionContext* context) {
    // Each Start replaces the context and refills the command table, but the thread and workers
    // are created only the first time.
    context_.store(context);
    {
        std::lock_guard lock(commandsLock_);
        commands_.clear();
        commands_["StartRecord"] = &CAudioTestDispatcher::OnStartRecord;
        commands_["StopRecord"] = &CAudioTestDispatcher::OnStopRecord;
    }
    EnsureRecordingsFolder();
    if (thread_.Started()) return;
    if (!thread_.Start([this] { Run(); })) return;
    threadId_.store(thread_.Id());
    // With fewer than two logical processors no workers are made, and each stopped recording is
    // then reported with kNoScore.
    unsigned count = logicalProcessors_() < 2 ? 0 : 1;
    for (unsigned i = 0; i < count; ++i) {
        IAudioTestWorker* w = workers_.create();
        w->Init(thread_.Id(), true);
        onlineWorkers_.push_back(w);
    }
    for (unsigned i = 0; i < count; ++i) {
        IAudioTestWorker* w = workers_.create();
        w->Init(thread_.Id(), false);
        offlineWorkers_.push_back(w);
    }
}

void CAudioTestDispatcher::Dispatch(const std::string& method, const std::string& params,
                                    skiv::extension::IInvokeReply* reply) {
    // The lock covers only the lookup. The handler runs after it is released, so commandsLock_ is
    // not held while the host's reply is called.
    Handler handler = nullptr;
    {
        std::lock_guard lock(commandsLock_);
        auto it = commands_.find(method);
        if (it != commands_.end()) handler = it->second;
    }
    if (!handler) {
        replyError(reply, 1, "");
        return;
    }
    (this->*handler)(params, reply);
}

void CAudioTestDispatcher::OnStartRecord(const std::string& params, skiv::extension::IInvokeReply* reply) {
    auto* request = new AudioTestRequest;
    // A null reason means the parameters were read. Bad parameters give error 2, an unknown method
    // error 1.
    if (const char* reason = ReadStartRecord(params, *request)) {
        delete request;
        replyError(reply, 2, std::string(reason) + texts::kParamsGiven + params);
        return;
    }
    // The id is 0 before the thread has started and after Shutdown, so nothing is posted then.
    // Once posted, the request belongs to the dispatcher thread and must not be touched here; if
    // refused, it is still ours to delete. Either way the host gets a result, not an error.
    uint32_t id = threadId_.load();
    bool accepted = id != 0 && PostToThread(id, WM_START_RECORD, 0, reinterpret_cast<intptr_t>(request));
    if (!accepted) delete request;
    replyResult(reply, BuildReply(accepted ? texts::kRecordStarted : texts::kRecordStartFailed));
}

void CAudioTestDispatcher::OnStopRecord(const std::string& params, skiv::extension::IInvokeReply* reply) {
    auto* request = new AudioTestRequest;
    if (const char* reason = ReadStopRecord(params, *request, RecordingsFolder())) {
        delete request;
        replyError(reply, 2, std::string(reason) + texts::kParamsGiven + params);
        return;
    }
    uint32_t id = threadId_.load();
    bool accepted = id != 0 && PostToThread(id, WM_STOP_RECORD, 0, reinterpret_cast<intptr_t>(request));
    if (!accepted) delete request;
    replyResult(reply, BuildReply(accepted ? texts::kRecordStopped : kRecordStopFailed));
}

void CAudioTestDispatcher::Run() {
    ThreadMessage msg;
    // One message is handled at a time, so the Handle methods never overlap and current_ needs no
    // lock of its own.
    while (TakeMessage(msg)) {
        auto* request = reinterpret_cast<AudioTestRequest*>(msg.lParam);
        switch (msg.id) {
            case WM_START_RECORD: HandleStart(request); break;
            case WM_STOP_RECORD: HandleStop(request); break;
            // The score travels in the low 32 bits of wParam; the two casts restore its sign, so
            // 0xFFFFFFFF becomes -1.
            case WM_SPEECH_REPORT: HandleReport(int32_t(uint32_t(msg.wParam)), request); break;
            default: break;
        }
    }
}

IAudioTestWorker* CAudioTestDispatcher::WorkerOf(int32_t engine) const {
    const auto& list = engine == kOnline ? onlineWorkers_ : offlineWorkers_;
    // A negative index would become a huge size_t, so the single bounds check covers it as well as
    // an empty list.
    size_t index = size_t(engine == kOnline ? onlineIndex_ : offlineIndex_);
    return index < list.size() ? list[index] : nullptr;
}

// Hands the stop of recording to the worker of its engine. Without a worker (or one without a
// thread) nothing was recorded: the recording is reported at once with the no-score value.
void CAudioTestDispatcher::GiveStop(AudioTestRequest* recording, AudioTestRequest* stop) {
    IAudioTestWorker* worker = WorkerOf(recording->engine);
    // Zero means the worker took the stop, and the recording's report comes later as a message.
    // Otherwise both requests end here: stop is deleted and HandleReport frees the recording.
    if (worker && worker->StopRecord(stop) == 0) return;
    delete stop;
    HandleReport(kNoScore, recording);
}

void CAudioTestDispatcher::HandleStart(AudioTestRequest* request) {
    if (!request) return;
    if (current_ && current_->context != request->context) {
        // The interrupted recording is evaluated, not saved, and reported on its own; it stays
        // alive until its report has been handled.
        GiveStop(current_, new AudioTestRequest);
    }
    // Must follow GiveStop, which may report and delete the old recording at once and clear
    // current_.
    current_ = request;
    if (IAudioTestWorker* worker = WorkerOf(request->engine)) worker->StartRecord(request);
}

void CAudioTestDispatcher::HandleStop(AudioTestRequest* request) {
    if (!request) return;
    // A stop for another context is dropped without an event, although its caller was already told
    // it was queued.
    if (!current_ || current_->context != request->context) {
        delete request;
        return;
    }
    GiveStop(current_, request);
}

void CAudioTestDispatcher::HandleReport(int32_t score, AudioTestRequest* request) {
    if (!request) return;
    std::string text = BuildReport(*request, score);
    // Held from loading the context until it is unlocked, so DetachContext waits for a delivery
    // under way and the context stays usable throughout.
    std::lock_guard delivery(deliveryLock_);
    ExtensionContext* context = context_.load();
    if (context) context->Lock();
    if (context && context->eventSink)
        context->eventSink->OnEvent(kReportEvent, int32_t(sizeof kReportEvent - 1), text.c_str(), int32_t(text.size()));
    // The report may belong to an interrupted recording; the comparison then leaves the newer one
    // current.
    if (current_ == request) current_ = nullptr;
    delete request;
    if (context) context->Unlock();
}

void CAudioTestDispatcher::DetachContext(ExtensionContext* context) {
    std::lock_guard delivery(deliveryLock_);
    ExtensionContext* expected = context;
    // Clears the pointer only if it still names this context, so detaching an old one does not cut
    // off a newer one set by Start.
    context_.compare_exchange_strong(expected, nullptr);
}

void CAudioTestDispatcher::Shutdown() {
    // The thread is joined first, so nothing else uses the worker lists or current_ below. The
    // workers go before current_ is deleted, as they may still hold that request.
    thread_.QuitAndJoin();
    threadId_.store(0);
    for (IAudioTestWorker* w : onlineWorkers_) workers_.destroy(w);
    for (IAudioTestWorker* w : offlineWorkers_) workers_.destroy(w);
    onlineWorkers_.clear();
    offlineWorkers_.clear();
    delete current_;
    current_ = nullptr;
}

}  // namespace voicecheck
