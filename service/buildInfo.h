#pragma once
// Build identification, set by the build; empty when it is not.
extern const char* const BVERSION;
extern const char* const GITHEAD;
extern const char* const BTIME;
