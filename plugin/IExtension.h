#pragma once
// The classroom client's extension interfaces, as its loader sees them.
//
// The client is built with Microsoft's compiler, where a virtual destructor fills one table slot;
// GCC and Clang fill two (complete and deleting destructor). So the interfaces declare no virtual
// destructor: slot 0 is one ordinary entry that stands where Microsoft's scalar deleting destructor
// stands, and every operation after it lands at the slot the client calls. Nothing here ever
// deletes a host object through these interfaces, nor does the host delete ours.
#include <cstdint>

namespace skiv::extension {

class IExtensionEventSink {
public:
    virtual void* DestructorSlot(unsigned int flags) = 0;  // slot 0, never called by the plug-in
    virtual void OnEvent(const char* name, int32_t nameLength, const char* data, int32_t dataLength) = 0;

protected:
    ~IExtensionEventSink() = default;
};

class IInvokeReply {
public:
    virtual void* DestructorSlot(unsigned int flags) = 0;  // slot 0, never called by the plug-in
    virtual void OnError(int32_t code, const char* message, int32_t messageLength) = 0;
    // dataLength counts the terminating zero.
    virtual void OnResult(const char* data, int32_t dataLength) = 0;

protected:
    ~IInvokeReply() = default;
};

class IExtension {
public:
    virtual void* DestructorSlot(unsigned int flags) = 0;  // slot 0
    virtual int32_t Initialize(void* hostContext, IExtensionEventSink* eventSink) = 0;
    virtual int32_t Uninitialize() = 0;
    virtual int32_t Invoke(const char* method, int32_t methodLength, const char* params, int32_t paramsLength,
                           IInvokeReply* reply) = 0;

protected:
    ~IExtension() = default;
};

}  // namespace skiv::extension

// Signature of the module's one export.
extern "C" {
typedef int32_t (*GetIExtensionFn)(skiv::extension::IExtension** extension);
}
