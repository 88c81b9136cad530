/*
 * Connects the host's calls to the process's dispatcher. Initialize stores the host's context and
 * sink in context_ and starts the dispatcher on it, Invoke hands over commands, and Uninitialize
 * clears context_ but keeps the dispatcher. The attach state changes only under context_'s lock,
 * while dispatcher_ is atomic so that Invoke can read it without that lock.
 */
#include "audioTestExtension.h"

#include <string>

#include "voiceOs.h"

namespace voicecheck {

CAudioTestDispatcher* ProcessDispatcher() {
    static CAudioTestDispatcher* dispatcher = new CAudioTestDispatcher();
    return dispatcher;
}

CAudioTestExtension::~CAudioTestExtension() {
    // The dispatcher outlives us; it must stop using our context before the lock goes. When the
    // process ends, its thread is gone, perhaps holding the delivery lock: nothing to detach from.
    if (os::processEnding()) return;
    if (CAudioTestDispatcher* d = dispatcher_.load()) d->DetachContext(&context_);
}

int32_t CAudioTestExtension::Initialize(void* hostContext, skiv::extension::IExtensionEventSink* eventSink) {
    context_.Lock();
    if (context_.attached) {
        context_.Unlock();
        return -1;
    }
    context_.hostContext = hostContext;
    context_.eventSink = eventSink;
    context_.attached = true;
    CAudioTestDispatcher* d = dispatcher_.load();
    // Only the first attach asks the source for a dispatcher; attaching again after Uninitialize
    // reuses the stored one.
    if (!d) {
        d = dispatcherSource_();
        dispatcher_.store(d);
    }
    d->Start(&context_);
    context_.Unlock();
    return 0;
}

int32_t CAudioTestExtension::Uninitialize() {
    context_.Lock();
    if (!context_.attached) {
        context_.Unlock();
        return -1;
    }
    context_.hostContext = nullptr;
    context_.eventSink = nullptr;
    context_.attached = false;
    context_.Unlock();
    return 0;
}

// The lengths are ignored, so both texts must end with a null character. Before the first
// Initialize the caller gets error 4 through reply; the return value is 0 either way.
int32_t CAudioTestExtension::Invoke(const char* method, int32_t, const char* params, int32_t,
                                    skiv::extension::IInvokeReply* reply) {
    CAudioTestDispatcher* d = dispatcher_.load();
    if (!d) {
        if (reply) reply->OnError(4, "", 0);
        return 0;
    }
    d->Dispatch(method ? method : "", params ? params : "", reply);
    return 0;
}

CAudioTestExtension& ModuleExtension() {
    static CAudioTestExtension extension;
    return extension;
}

}  // namespace voicecheck
