#pragma once
// Thread messages of the dispatcher thread and of the worker threads.
#include <cstdint>

#include "threadMessages.h"

namespace voicecheck {

inline constexpr uint32_t WM_EVALUATE_DATA = WM_USER_BASE + 1;      // worker: lParam the request
inline constexpr uint32_t WM_SPEECH_REPORT = WM_USER_BASE + 10000;  // dispatcher: wParam score, lParam the request
inline constexpr uint32_t WM_START_RECORD = WM_USER_BASE + 10001;   // both: lParam the StartRecord request
inline constexpr uint32_t WM_STOP_RECORD = WM_USER_BASE + 10002;    // both: lParam the StopRecord request

}  // namespace voicecheck
