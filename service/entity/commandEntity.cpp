/*
 * Turns the JSON data of commands into typed entities and holds the class and course state shared
 * between threads. Each FromInterface reports absent data as a returned error but throws
 * DecodeFault for data of the wrong shape, so a caller has to handle both. A decoded login goes
 * through FromLoginCmdEntity into the class context, from which the context string and the class
 * headers of HTTP requests are built while a class is on. Both context classes guard their state
 * with a mutex and hand out copies.
 */
#include "entity/commandEntity.h"

#include <initializer_list>
#include <utility>

#include "net/httpClient.h"

namespace entity {

namespace {

std::string kindOf(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::object: return "object";
        case nlohmann::json::value_t::array: return "array";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::discarded: return "nothing";
        // Covers the integer, unsigned and floating types, which JSON itself does not tell apart.
        default: return "number";
    }
}

// Checks that data is an object and copies each required string member into its field.
base::Result<> decode(const nlohmann::json* data, const char* noData, const char* record,
                      std::initializer_list<std::pair<const char*, std::string*>> required) {
    // Only a null pointer gives the returned error; a JSON null is a value that is not an object
    // and throws below.
    if (!data) return base::fail(noData);
    if (!data->is_object()) throw DecodeFault(record, "object", *data);
    // Fields are filled in list order, so a throw leaves the earlier ones set. A login whose
    // classId is a number has MaxClassId filled already and throws "cannot decode login.classId:
    // expected string, found number".
    for (auto [key, field] : required) {
        auto it = data->find(key);
        // Passes a null value, which DecodeFault words as "no value".
        if (it == data->end()) throw DecodeFault(std::string(record) + "." + key, "string", nlohmann::json());
        if (!it->is_string()) throw DecodeFault(std::string(record) + "." + key, "string", *it);
        *field = it->get<std::string>();
    }
    return {};
}

}  // namespace

DecodeFault::DecodeFault(const std::string& where, const std::string& expected, const nlohmann::json& found)
    : std::runtime_error("cannot decode " + where + ": expected " + expected + ", found " +
                         (found.is_null() ? std::string("no value") : kindOf(found))) {}

base::Result<> LoginCmdEntity::FromInterface(const nlohmann::json* data) {
    auto r = decode(data, "登录通知没有数据体", "login",
                    {{"maxClassId", &MaxClassId}, {"classId", &ClassId}, {"lessonNum", &LessonNum},
                     {"subject", &Subject}});
    // Returning here also keeps the lines below from dereferencing a null data.
    if (!r) return r;
    // The version is optional: missing or null, it leaves the field as it was, but any other type
    // than a string still throws.
    if (auto it = data->find("version"); it != data->end() && !it->is_null()) {
        if (!it->is_string()) throw DecodeFault("login.version", "string", *it);
        Version = it->get<std::string>();
    }
    return {};
}

base::Result<> UpdaterCmdEntity::FromInterface(const nlohmann::json* data) {
    return decode(data, "升级通知没有数据体", "updateSoftware", {{"args", &Args}});
}

base::Result<> SciSnapshotCmdEntity::FromInterface(const nlohmann::json* data) {
    return decode(data, "理科截图指令错误", "sciSnapshot", {{"args", &Args}});
}

base::Result<> InitLiveCmdEntity::FromInterface(const nlohmann::json* data) {
    return decode(data, "初始化live参数错误", "initLive", {{"args", &Args}});
}

base::Result<> LogEntity::FromInterface(const nlohmann::json* data) {
    return decode(data, "日志通知没有数据体", "log", {{"level", &Level}, {"info", &Info}});
}

void ClassContextEntity::FromLoginCmdEntity(const LoginCmdEntity& l) {
    std::lock_guard lk(m_);
    s_.MaxClassId = l.MaxClassId;
    s_.ClassId = l.ClassId;
    s_.LessonNum = l.LessonNum;
    s_.Subject = l.Subject;
    s_.Version = l.Version;
    // A class needs all three ids; subject and version may be empty. The flag is only raised here,
    // so a login with an id missing replaces the texts and leaves the flag as it stands.
    if (!l.MaxClassId.empty() && !l.ClassId.empty() && !l.LessonNum.empty()) s_.IsOnClass = true;
}

// Takes the state as an argument and locks nothing, so GetContextString can call it while holding
// the mutex. Ids 12, 3 and 2 with subject "math" give "12--3--2--math".
std::string ContextString(const ClassState& s) {
    if (!s.IsOnClass) return {};
    return s.MaxClassId + "--" + s.ClassId + "--" + s.LessonNum + "--" + s.Subject;
}

std::string ClassContextEntity::GetContextString() const {
    std::lock_guard lk(m_);
    return ContextString(s_);
}

void ClassContextEntity::Clear() {
    std::lock_guard lk(m_);
    s_ = ClassState{};
}

// Changes the flag alone; the ids stay until Clear or the next login.
void ClassContextEntity::SetOnClass(bool on) {
    std::lock_guard lk(m_);
    s_.IsOnClass = on;
}

bool ClassContextEntity::IsOnClass() const {
    std::lock_guard lk(m_);
    return s_.IsOnClass;
}

// Copies everything under one lock, so the flag and the ids belong to the same moment, which
// separate calls could not promise.
ClassState ClassContextEntity::Snapshot() const {
    std::lock_guard lk(m_);
    return s_;
}

namespace {

constexpr const char* kClientName = "warden";

// Works on one snapshot, so a request cannot mix the ids of two classes; with no class on it adds
// no headers. The static initialiser below registers it without any call from other code.
net::Headers classHeaders() {
    ClassState s = ClassCtx.Snapshot();
    if (!s.IsOnClass) return {};
    return {{"maxClassId", s.MaxClassId}, {"classId", s.ClassId}, {"lessonNum", s.LessonNum}, {"client", kClientName}};
}

// Every program that can put a class on links this file, and with it the class headers of its
// requests.
const bool classHeadersSet = (net::setClassHeaders(&classHeaders), true);

}  // namespace

void ClassContextVexo::Set(const CourseContext& c) {
    std::lock_guard lk(m_);
    c_ = c;
}

CourseContext ClassContextVexo::Get() const {
    std::lock_guard lk(m_);
    return c_;
}

}  // namespace entity

namespace entity {

std::string LoggedJson(const CourseContext& c) {
    // The ordered type keeps the members in the order written here; the plain one would sort them
    // by name.
    nlohmann::ordered_json j;
    j["lecturerId"] = c.LecturerId;
    j["courseId"] = c.CourseId;
    j["chapterId"] = c.ChapterId;
    j["chapterStartTime"] = c.ChapterStartTime;
    j["token"] = "";  // a secret: the logged copy never carries it
    j["version"] = c.Version;
    // Writes one line without indentation. Invalid UTF-8 in a field is replaced, where the default
    // handler would throw and a log call could then fail its caller.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace entity
