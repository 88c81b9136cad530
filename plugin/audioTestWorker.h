#pragma once
// An evaluation worker: one thread that makes every call on one speech library session.
#include <cstdint>

#include "audioTestRequest.h"
#include "notifyRegistry.h"
#include "threadMessages.h"
#include "zarvoVoice.h"

namespace voicecheck {

// Workers live as long as the process; the interface has no destructor operation.
class IAudioTestWorker {
public:
    virtual void Init(uint32_t dispatcherThreadId, bool online) = 0;
    virtual void Release() = 0;
    virtual void EvaluateData(AudioTestRequest* request) = 0;
    // 0 when the request was queued, -1 when the worker has no thread.
    virtual int32_t StartRecord(AudioTestRequest* request) = 0;
    virtual int32_t StopRecord(AudioTestRequest* request) = 0;

protected:
    ~IAudioTestWorker() = default;
};

// The library's result callback: reads the result, stores the answer, posts the report. context is
// the number a registration got from Registrations().
void SpeechNotify(void* context, const char* data, int32_t length);

// Fills a start record for request (its texts point into request).
void FillStartPara(ZarvoVoice::_SDKSTARTPARA& para, const AudioTestRequest& request, bool online);

class CAudioTestWorkerAL final : public IAudioTestWorker {
public:
    CAudioTestWorkerAL() = default;
    ~CAudioTestWorkerAL() { Release(); }

    void Init(uint32_t dispatcherThreadId, bool online) override;
    void Release() override;
    void EvaluateData(AudioTestRequest* request) override;
    int32_t StartRecord(AudioTestRequest* request) override;
    int32_t StopRecord(AudioTestRequest* request) override;

    uint32_t ThreadId() const { return thread_.Id(); }

private:
    void Run();
    void OnStartRecord(AudioTestRequest* request);
    void OnStopRecord(AudioTestRequest* request);
    void OnEvaluateData(AudioTestRequest* request);
    int32_t Post(uint32_t id, AudioTestRequest* request);
    // Registers a new context for request with the library; false when the library refused it.
    bool Register(AudioTestRequest* request, AutoResetEvent* resultEvent);

    MessageThread thread_;
    uint32_t dispatcherThreadId_ = 0;
    AutoResetEvent resultEvent_{false};
    AutoResetEvent idleEvent_{true};
    int32_t session_ = -1;
    bool online_ = false;
    bool released_ = false;
};

}  // namespace voicecheck
