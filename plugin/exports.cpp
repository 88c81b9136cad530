// The module's only export.
#include "IExtension.h"
#include "audioTestExtension.h"

namespace {
// Constructed when the module is loaded, as the host expects.
skiv::extension::IExtension* const moduleExtension = &voicecheck::ModuleExtension();
}  // namespace

extern "C" VOICECHECK_EXPORT int32_t GetIExtension(skiv::extension::IExtension** extension) {
    if (extension) *extension = moduleExtension;
    return 0;
}
