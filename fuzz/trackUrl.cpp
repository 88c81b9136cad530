// The tracking report's address: the parameters and the report text percent-encoded into the query,
// decoded again and compared with what went in, byte for byte.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "biz/aliyunlog/aliyunUpload.h"
#include "config/config.h"
#include "fuzzSupport.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: only unreserved bytes and %XX with upper-case digits, as the encoder writes them.
std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < s.size());
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            out += char(hi * 16 + lo);
            i += 2;
        } else {
            bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == '~';
            FUZZ_CHECK(plain);
            out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    config::TrackConf.TrackEndpoint = "https://track.example.test";
    config::TrackConf.TrackLogstore = "store";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The report text is everything up to the first NUL; the rest is key, value, key, value, ...
    size_t nul = in.find('\0');
    std::string context(in.substr(0, nul));
    std::map<std::string, std::string> sent;
    if (nul != std::string_view::npos) {
        std::string_view rest = in.substr(nul + 1);
        std::string key;
        bool isKey = true;
        while (true) {
            size_t n = rest.find('\0');
            std::string piece(rest.substr(0, n));
            if (isKey) key = std::move(piece);
            else sent[key] = std::move(piece);
            isKey = !isKey;
            if (n == std::string_view::npos) break;
            rest = rest.substr(n + 1);
        }
    }

    aliyunlog::LogClient client;
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : sent) obj[k] = v;
    std::string param;
    try {
        param = obj.dump();
    } catch (const nlohmann::json::exception&) {
        sent.clear();  // not UTF-8: the class state never holds such a text
        param = "{}";
    }
    auto merged = client.InitLogParam(param);
    FUZZ_CHECK(merged.has_value());
    FUZZ_CHECK(*merged == sent);

    std::string url = client.reportUrl(context);
    const std::string head = "https://track.example.test/logstores/store/track?APIVersion=0.6.0";
    FUZZ_CHECK(url.starts_with(head));
    std::string_view query = std::string_view(url).substr(head.size());

    std::map<std::string, std::string> got;
    std::string debug;
    bool sawDebug = false;
    while (!query.empty()) {
        FUZZ_CHECK(query.front() == '&');
        query.remove_prefix(1);
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp);
        size_t eq = pair.find('=');
        FUZZ_CHECK(eq != std::string_view::npos);
        std::string k = decode(pair.substr(0, eq)), v = decode(pair.substr(eq + 1));
        FUZZ_CHECK(!sawDebug);  // the report text comes last
        if (query.empty() && k == "debug") {
            debug = v;
            sawDebug = true;
        } else {
            FUZZ_CHECK(got.emplace(k, v).second);
        }
    }
    FUZZ_CHECK(sawDebug);
    FUZZ_CHECK(debug == context);
    FUZZ_CHECK(got == sent);
    return 0;
}
