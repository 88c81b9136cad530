#pragma once
// The process-wide coordinator behind Invoke: the command table, the dispatcher thread that owns
// the recording in progress, and the workers of the two engines.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "IExtension.h"
#include "audioTestRequest.h"
#include "audioTestWorker.h"
#include "extensionContext.h"
#include "threadMessages.h"

namespace voicecheck {

// How the dispatcher gets its workers; tests put recording fakes in.
struct WorkerFactory {
    std::function<IAudioTestWorker*()> create;
    std::function<void(IAudioTestWorker*)> destroy;
};
WorkerFactory SpeechLibraryWorkers();

class CAudioTestDispatcher {
public:
    using Handler = void (CAudioTestDispatcher::*)(const std::string& params, skiv::extension::IInvokeReply* reply);

    explicit CAudioTestDispatcher(WorkerFactory workers = SpeechLibraryWorkers(),
                                  std::function<unsigned()> logicalProcessors = nullptr);
    CAudioTestDispatcher(const CAudioTestDispatcher&) = delete;
    CAudioTestDispatcher& operator=(const CAudioTestDispatcher&) = delete;
    // Only dispatchers made by tests are destroyed; the process's one never is.
    ~CAudioTestDispatcher() { Shutdown(); }

    // Called by Initialize with the context lock held.
    void Start(ExtensionContext* context);
    void Dispatch(const std::string& method, const std::string& params, skiv::extension::IInvokeReply* reply);

    // The context goes away: no event reaches it from the moment this returns.
    void DetachContext(ExtensionContext* context);

    // Ends the dispatcher thread and the workers (their sessions included). Tests only.
    void Shutdown();

    uint32_t ThreadId() const { return threadId_.load(); }
    size_t WorkerCount(int32_t engine) const { return (engine == kOnline ? onlineWorkers_ : offlineWorkers_).size(); }

private:
    void OnStartRecord(const std::string& params, skiv::extension::IInvokeReply* reply);
    void OnStopRecord(const std::string& params, skiv::extension::IInvokeReply* reply);

    void Run();
    void HandleStart(AudioTestRequest* request);
    void HandleStop(AudioTestRequest* request);
    void HandleReport(int32_t score, AudioTestRequest* request);
    IAudioTestWorker* WorkerOf(int32_t engine) const;
    void GiveStop(AudioTestRequest* recording, AudioTestRequest* stop);

    MessageThread thread_;
    std::atomic<uint32_t> threadId_{0};
    std::vector<IAudioTestWorker*> onlineWorkers_;
    std::vector<IAudioTestWorker*> offlineWorkers_;
    int32_t onlineIndex_ = 0;
    int32_t offlineIndex_ = 0;
    std::mutex commandsLock_;
    std::map<std::string, Handler> commands_;
    std::atomic<ExtensionContext*> context_{nullptr};
    std::mutex deliveryLock_;  // held while the context is used to raise an event
    AudioTestRequest* current_ = nullptr;

    WorkerFactory workers_;
    std::function<unsigned()> logicalProcessors_;
};

}  // namespace voicecheck
