#pragma once
// Names that mean one entry, and the same entry, on every system the cache runs on. Windows drops
// the blanks and dots that end the last name of a path but keeps them on the names inside it, so
// "K " reached as the end of a path is "K" and reached on the way to something below is "K ";
// and it opens a device for CON, NUL, COM1 and the like, with any extension. Such names are
// refused on Linux too, so a cache behaves the same whichever system it lies on.
#include <string_view>

namespace os {

// Not empty, not "." or "..", no "/", "\", ":" or NUL, not ending in "." or a blank, and not a
// device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9, the last two also with
// a superscript digit) whatever follows its first dot.
bool isPlainName(std::string_view name);

}  // namespace os
