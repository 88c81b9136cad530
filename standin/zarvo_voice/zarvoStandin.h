#pragma once
// Controls of the stand-in speech library for tests. The same knobs can be set as environment
// variables: ZARVO_VOICE_INPUT (WAV file the "microphone" hears; silence when unset),
// ZARVO_VOICE_FAIL (comma list of session_new, session_set_notify, session_start to fail) and
// ZARVO_VOICE_DELAY_MS (how long each result callback is held back).
#include <cstddef>
#include <cstdint>

#ifndef ZARVO_VOICE_API
#define ZARVO_VOICE_API
#endif

namespace ZarvoStandin {

// Overrides a knob for this process; a null value falls back to the environment variable.
ZARVO_VOICE_API void SetKnob(const char* name, const char* value);

// The calls the library received, one line each, oldest first. Copies at most size bytes
// (zero-terminated) and returns the length of the whole log.
ZARVO_VOICE_API size_t CopyCallLog(char* buffer, size_t size);
ZARVO_VOICE_API void ClearCallLog();

// Result callbacks that have returned so far, and a wait until at least count have.
ZARVO_VOICE_API uint64_t CallbacksDone();
ZARVO_VOICE_API bool WaitCallbacks(uint64_t count, int timeoutMs);

}  // namespace ZarvoStandin
