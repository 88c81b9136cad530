#pragma once
// The text format of a registry editor export ("Windows Registry Editor Version 5.00" or the older
// "REGEDIT4"), read into the keys under HKEY_LOCAL_MACHINE and their values. Pure: no files, no
// log; the Linux side of os/registry loads the file and logs what was skipped.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "os/registry.h"

namespace os::regfile {

struct Value {
    bool text = false;  // a plain or expandable string; other types are kept only as present
    std::string data;   // the text in UTF-8 (up to its first NUL) when text is set
};

struct Key {
    std::map<std::string, Value> values;  // by value name in lower case; "" is the default value
};

struct Skipped {
    int line = 0;  // 1-based, in the file as written (the first line of a wrapped value)
    std::string reason;
};

struct Contents {
    // Keys under HKEY_LOCAL_MACHINE by their path in lower case, without the hive, e.g.
    // "software\\wow6432node\\zarvo\\warden". The parents of every key are present too.
    std::map<std::string, Key> keys;
    std::vector<Skipped> skipped;  // lines that were not understood, in file order
};

// Reads a whole export: UTF-16LE (with or without its byte-order mark) or UTF-8 (with or without
// one). Keys of other hives are read over and left out. A file without the export header gives no
// keys and one skipped line.
Contents Parse(std::string_view bytes);

// Where a key of the given view lies in an export of a 64-bit system, in lower case: the 32-bit
// view of SOFTWARE\X is SOFTWARE\WOW6432Node\X; the default and 64-bit views are the path itself.
std::string ViewPath(std::string_view path, RegView view);

}  // namespace os::regfile
