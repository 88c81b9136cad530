/*
 * Opens modules with dlopen, finds their symbols with dlsym, and converts GBK to UTF-8 with iconv,
 * one buffer at a time.
 */
#include <dlfcn.h>
#include <errno.h>
#include <iconv.h>

#include "hostOs.h"

namespace voicecheck_host {

void* LoadModule(const std::string& path, std::string& error) {
    // RTLD_NOW resolves functions here, so an undefined one fails the load instead of a later
    // call.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) error = dlerror();
    return module;
}

void* FindSymbol(void* module, const char* name) { return dlsym(module, name); }

std::string GbkToUtf8(const std::string& gbk) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    if (cd == iconv_t(-1)) return gbk;
    std::string out;
    char buf[4096];
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buf, size_t(o - buf));
        // E2BIG only means buf is full: the next round goes on from where in stopped.
        if (rc == size_t(-1) && errno != E2BIG) {
            // An unconvertible or cut-off byte: mark it and go on after it.
            out += '?';
            ++in;
            --inLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace voicecheck_host
