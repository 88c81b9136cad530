/*
 * Rebuilds RegConfs from the registry: the upload root from the warden key, the updater's command
 * line and cycle from the role's client key, then one record for each application key that opens.
 * A key that does not open is skipped and a missing value reads as empty text, so nothing here
 * fails the start. The getters look records up by the same application names and return copies.
 */
#include "config/regConfig.h"

#include <charconv>
#include <span>
#include <string_view>

#include "base/log.h"
#include "os/paths.h"
#include "os/registry.h"

namespace config {

namespace {

constexpr std::string_view kRoot = "SOFTWARE\\Zarvo\\";
constexpr const char* kWarden = "warden";

std::string keyPath(std::string_view name) { return std::string(kRoot) + std::string(name); }

// On 64-bit Windows the 32-bit view shows the keys as 32-bit programs see them, whatever the
// bitness of this process.
base::Result<os::RegKey> open(std::string_view name) { return os::RegKey::Open(keyPath(name), os::RegView::Bit32); }

std::string text(const os::RegKey& k, std::string_view name) { return k.String(name).value_or(""); }

// Appends one separator, then turns each pair of adjacent separators into one, from the left. A
// network path keeps the two separators it begins with: without them it would name a folder on
// the current drive.
std::string normalise(std::string v) {
    // The separator is added without looking at the end, as the loop folds a doubled one: "C:\App"
    // and "C:\App\" both give "C:\App\". Empty text gives a lone separator.
    v.push_back(os::kSep);
    std::string out;
    out.reserve(v.size());
    size_t i = 0;
    // The third character must differ, so only exactly two leading separators count as a network
    // path.
    if (v.size() > 2 && v[0] == os::kSep && v[1] == os::kSep && v[2] != os::kSep) {
        out.append(2, os::kSep);
        i = 2;
    }
    while (i < v.size()) {
        out.push_back(v[i]);
        i += (v[i] == os::kSep && i + 1 < v.size() && v[i + 1] == os::kSep) ? 2 : 1;
    }
    return out;
}

// Decimal with an optional sign; 0 for anything else.
int64_t minutes(std::string_view s) {
    // from_chars refuses a plus sign, hence the removal by hand: "+5" gives 5, "+-5" and "5 min"
    // give 0.
    if (s.starts_with('+')) {
        s.remove_prefix(1);
        if (s.starts_with('-')) return 0;
    }
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

}  // namespace

void ReadRegConfs(bool teacher) {
    RegConfs = RegConfigs{};

    if (auto k = open(kWarden)) {
        base::log::println("获取注册表升级数据,update path", text(*k, "update path"));
        // Set only when the value exists; otherwise normalise would turn the missing text into a
        // separator and TempPath would no longer be empty.
        if (auto temp = k->String("temp path")) RegConfs.TempPath = normalise(*temp);
    }

    const char* client = teacher ? "Mordal-Teacher" : "Mordal-Student";
    base::log::println("获取注册表升级数据,注册表path", keyPath(client));
    if (auto k = open(client)) {
        RegConfs.UpdatePath = text(*k, "update path");
        base::log::println("获取注册表升级数据,update path", RegConfs.UpdatePath);
        // No upper limit is applied here; SysUpdater::StartUpdate clamps the timer it is given.
        RegConfs.Updatecycle = minutes(text(*k, "update cycle"));
    }

    static constexpr const char* kTeacherApps[] = {"Mordal-Teacher", kWarden};
    static constexpr const char* kStudentApps[] = {"Mordal-Student", "eng-plume", "chn-plume", "sci-plume", "rewindo", kWarden};
    // The two arrays differ in length and so in type; the spans give both branches one type.
    for (const char* app : teacher ? std::span<const char* const>(kTeacherApps) : std::span<const char* const>(kStudentApps)) {
        base::log::println("获取注册表数据,注册表path", keyPath(app));
        auto k = open(app);
        if (!k) continue;
        RegConfig rec;
        rec.installDate = text(*k, "install date");
        std::string install = text(*k, "install path");
        base::log::println("获取注册表升级数据,install path", install);
        rec.InstallPath = normalise(install);
        rec.Version = text(*k, "version");
        RegConfs.RegM[app] = std::move(rec);
    }
}

namespace {
const RegConfig* record(const RegConfigs& c, const std::string& key) {
    auto it = c.RegM.find(key);
    return it == c.RegM.end() ? nullptr : &it->second;
}
}  // namespace

// A key without a record gives an empty text.
std::string RegConfigs::GetExePath(const std::string& key) const {
    auto* r = record(*this, key);
    return r ? r->ExePath : std::string();
}

std::string RegConfigs::GetInstallPath(const std::string& key) const {
    auto* r = record(*this, key);
    return r ? r->InstallPath : std::string();
}

std::string RegConfigs::GetVersion(const std::string& key) const {
    auto* r = record(*this, key);
    return r ? r->Version : std::string();
}

}  // namespace config
