#pragma once
// One request on a connection of its own, as a classroom program sends it to the local service.
#include <gtest/gtest.h>

#include <string>

#include "base/strings.h"
#include "os/httpClient.h"

namespace testing_support {

// A failed request fails the test and gives an empty answer. type empty: no Content-Type.
inline os::HttpResponse oneRequest(const std::string& method, const std::string& url, const std::string& body = "",
                                   const std::string& type = "") {
    os::HttpRequest r;
    r.method = method;
    r.url = url;
    r.body = body;
    if (!type.empty()) r.addHeader("Content-Type", type);
    r.closeConnection = true;
    auto res = os::httpSend(r);
    EXPECT_TRUE(res) << res.error().text;
    return res ? *res : os::HttpResponse{};
}

// The first value of the answer's header name (compared without case), else empty.
inline std::string header(const os::HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (base::iequals(n, name)) return v;
    return "";
}

}  // namespace testing_support
