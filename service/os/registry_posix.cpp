// The registry on Linux: a registry editor export read once per process. The Default and Bit64
// views read the keys as written; the Bit32 view reads SOFTWARE\X at SOFTWARE\WOW6432Node\X, where
// an export of a 64-bit Windows system shows the keys of 32-bit programs.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "base/log.h"
#include "os/paths.h"
#include "os/regFile.h"
#include "os/registry.h"

namespace os {

struct RegKey::Impl {
    std::shared_ptr<const regfile::Contents> file;  // keeps key alive
    const regfile::Key* key = nullptr;
};

namespace {

std::string registryFile() {
    if (const char* env = std::getenv("HALDEN_REGISTRY"); env && *env) return env;
    auto exe = executablePath();
    std::string dir = exe ? fromPath(toPath(*exe).parent_path()) : std::string(".");
    return dir + kSep + "registry.reg";
}

std::shared_ptr<const regfile::Contents> load(const std::string& path) {
    std::ifstream in(toPath(path), std::ios::binary);
    if (!in) return std::make_shared<const regfile::Contents>();  // no file: no keys
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto c = std::make_shared<const regfile::Contents>(regfile::Parse(bytes));
    for (const auto& s : c->skipped) base::log::println("registry file", path, "line", s.line, "skipped:", s.reason);
    return c;
}

// One parse per file and process; start-up opens many keys.
std::shared_ptr<const regfile::Contents> contents() {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const regfile::Contents>> cache;
    std::string path = registryFile();
    std::lock_guard lock(mu);
    auto& c = cache[path];
    if (!c) c = load(path);
    return c;
}

}  // namespace

base::Result<RegKey> RegKey::Open(std::string_view path, RegView view) {
    auto file = contents();
    auto it = file->keys.find(regfile::ViewPath(path, view));
    if (it == file->keys.end())
        return base::fail("open registry key HKEY_LOCAL_MACHINE\\" + std::string(path) + ": not found");
    auto impl = std::make_shared<Impl>();
    impl->file = file;
    impl->key = &it->second;
    return RegKey(std::move(impl));
}

std::optional<std::string> RegKey::String(std::string_view name) const {
    auto it = impl_->key->values.find(base::toLower(name));
    if (it == impl_->key->values.end() || !it->second.text) return std::nullopt;
    return it->second.data;
}

}  // namespace os
