#pragma once
// The upload module's controls used by the business manager: the pause after each queued file,
// and the order to scan now.
#include <atomic>

namespace storage {

// Milliseconds the scanner waits after handing each found file to the uploaders.
inline std::atomic<int> loopWait{10};

inline void SetLoopWait(int lw) { loopWait.store(lw); }

}  // namespace storage
