// The object store's error answers: the body of a failed request to the text the upload logs. Any
// body is taken as it came; then the input's pieces, escaped as the service escapes them, must come
// back intact.
#include <cstdint>
#include <string>
#include <string_view>

#include "biz/storage/object.h"
#include "fuzzSupport.h"

namespace {

std::string escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    os::HttpResponse res;
    res.status = 403;
    res.body = std::string(in);
    std::string text = storage::oss::errorText("put object \"k\"", res);
    FUZZ_CHECK(text.starts_with("put object \"k\": status 403"));

    // Code, message and request id are the first three pieces between NUL bytes.
    std::string part[3];
    for (int i = 0; i < 3 && !in.empty(); ++i) {
        size_t nul = in.find('\0');
        part[i] = std::string(in.substr(0, nul));
        in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
    }
    res.status = 404;
    res.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + escape(part[0]) + "</Code>\n  <Message>" +
               escape(part[1]) + "</Message>\n  <RequestId>" + escape(part[2]) + "</RequestId>\n</Error>\n";
    std::string want = "get: status 404";
    if (!part[0].empty()) want += ", " + part[0];
    if (!part[1].empty()) want += ": " + part[1];
    if (!part[2].empty()) want += " (RequestId " + part[2] + ")";
    FUZZ_CHECK(storage::oss::errorText("get", res) == want);
    return 0;
}
