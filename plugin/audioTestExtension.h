#pragma once
// The module's extension object: attach, detach and command entry for the classroom client.
#include <atomic>

#include "IExtension.h"
#include "audioTestDispatcher.h"
#include "extensionContext.h"

namespace voicecheck {

// The one dispatcher of the process, made on first use and never destroyed: its thread and the
// workers keep running until the process ends.
CAudioTestDispatcher* ProcessDispatcher();

class CAudioTestExtension final : public skiv::extension::IExtension {
public:
    explicit CAudioTestExtension(CAudioTestDispatcher* (*dispatcherSource)() = ProcessDispatcher)
        : dispatcherSource_(dispatcherSource) {}
    ~CAudioTestExtension();

    // The host never destroys the extension; this slot stands only where its table expects one.
    void* DestructorSlot(unsigned int) override { return this; }
    int32_t Initialize(void* hostContext, skiv::extension::IExtensionEventSink* eventSink) override;
    int32_t Uninitialize() override;
    int32_t Invoke(const char* method, int32_t methodLength, const char* params, int32_t paramsLength,
                   skiv::extension::IInvokeReply* reply) override;

    CAudioTestDispatcher* Dispatcher() const { return dispatcher_.load(); }

private:
    std::atomic<CAudioTestDispatcher*> dispatcher_{nullptr};  // null until the first Initialize
    ExtensionContext context_;
    CAudioTestDispatcher* (*dispatcherSource_)();
};

// The module's single extension.
CAudioTestExtension& ModuleExtension();

}  // namespace voicecheck
