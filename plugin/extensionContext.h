#pragma once
// What the extension knows of its host while attached, and the lock that guards it.
#include <mutex>

#include "IExtension.h"

namespace voicecheck {

class ExtensionContext {
public:
    ExtensionContext() = default;
    ExtensionContext(const ExtensionContext&) = delete;
    ExtensionContext& operator=(const ExtensionContext&) = delete;
    virtual ~ExtensionContext() = default;

    // Recursive: a sink may call back into the extension while an event is delivered.
    void Lock() { lock_.lock(); }
    void Unlock() { lock_.unlock(); }

    void* hostContext = nullptr;                              // kept, never interpreted
    skiv::extension::IExtensionEventSink* eventSink = nullptr;  // null while detached
    bool attached = false;

private:
    std::recursive_mutex lock_;
};

}  // namespace voicecheck
