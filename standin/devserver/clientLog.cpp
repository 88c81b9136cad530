/*
 * Checks that a posted body is a JSON array and builds both the HTTP answer and the console lines
 * for it, without printing anything itself. The class headers are formatted first so that accepted
 * and rejected batches both show them.
 */
#include "clientLog.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace devserver {

namespace {

// "-" for a header that was not sent; the values quoted, joined by "," when repeated.
std::string shown(const std::vector<std::string>& values) {
    if (values.empty()) return "-";
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + base::quote(v);
    return out;
}

// A missing field gives a bare dash, while a string is quoted, so a field that holds a dash looks
// different. Other types appear as JSON text.
std::string member(const nlohmann::json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end()) return "-";
    return it->is_string() ? base::quote(it->get<std::string>()) : it->dump();
}

}  // namespace

Reply clientLog(const Posted& p) {
    Reply r;
    std::string heads = base::join("maxClassId=" + shown(p.maxClassId), "classId=" + shown(p.classId),
                                   "lessonNum=" + shown(p.lessonNum), "client=" + shown(p.client));
    // With exceptions turned off, a syntax error yields a discarded value, tested next.
    nlohmann::json batch = nlohmann::json::parse(p.body, nullptr, false);
    if (batch.is_discarded() || !batch.is_array()) {
        r.status = 400;
        r.body = "{\"code\":400,\"msg\":\"body is not a JSON array\"}";
        r.lines.push_back(base::join("client log: rejected, body is not a JSON array;", heads));
        return r;
    }
    r.lines.push_back(base::join("client log:", batch.size(), "records;", heads));
    size_t n = 0;
    for (const auto& rec : batch) {
        // Counted before the type check, so the printed numbers match array positions starting at
        // 1 even when an entry is not an object.
        ++n;
        if (!rec.is_object()) {
            r.lines.push_back(base::join(" ", base::cat(n, "."), "not an object:", rec.dump()));
            continue;
        }
        r.lines.push_back(base::join(" ", base::cat(n, "."), "time=" + member(rec, "time"), "level=" + member(rec, "level"),
                                     "context=" + member(rec, "context"), "info=" + member(rec, "info")));
    }
    r.body = "{\"code\":0,\"msg\":\"ok\"}";
    return r;
}

}  // namespace devserver
