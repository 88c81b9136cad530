#pragma once
// What a host of the plug-in needs from the system: loading a module by path, and showing the
// plug-in's GBK texts as UTF-8.
#include <string>

namespace voicecheck_host {

// Loads the module at path; nullptr and an error text when it cannot.
void* LoadModule(const std::string& path, std::string& error);
void* FindSymbol(void* module, const char* name);

// GBK (code page 936) bytes as UTF-8; bytes that do not convert come out as '?'.
std::string GbkToUtf8(const std::string& gbk);

}  // namespace voicecheck_host
