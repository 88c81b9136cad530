/*
 * A macro the build leaves undefined becomes an empty string, so no constant is null.
 */
#include "buildInfo.h"

#ifndef HALDEN_BVERSION
#define HALDEN_BVERSION ""
#endif
#ifndef HALDEN_GITHEAD
#define HALDEN_GITHEAD ""
#endif
#ifndef HALDEN_BTIME
#define HALDEN_BTIME ""
#endif

const char* const BVERSION = HALDEN_BVERSION;
const char* const GITHEAD = HALDEN_GITHEAD;
const char* const BTIME = HALDEN_BTIME;
