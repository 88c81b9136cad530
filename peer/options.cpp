/*
 * Turns the argument list into an Options value, reading it strictly as flag and value pairs and
 * returning at the first error. Numeric values pass one digits-and-range check before they are
 * stored. Hosts are judged one at a time, so an unusable host is only dropped and logged, while a
 * bad number fails the whole parse.
 */
#include "peer/options.h"

#include "base/log.h"
#include "base/strings.h"
#include "peer/peerTable.h"

namespace peer {

namespace {

base::Result<long long> number(const std::string& flag, const std::string& text, long long min, long long max) {
    // The twelve-digit cap keeps std::stoll from overflowing and throwing. Signs and spaces are
    // refused too, so "-1" is "not a number" rather than out of range.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
        return base::fail(base::cat(flag, ": not a number: ", base::quote(text)));
    long long v = std::stoll(text);
    if (v < min || v > max) return base::fail(base::cat(flag, ": ", v, " is outside ", min, "..", max));
    return v;
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (i + 1 >= args.size()) return base::fail(flag.starts_with("--") ? flag + ": value missing" : "unknown argument " + base::quote(flag));
        const std::string& value = args[++i];
        if (flag == "--store") {
            o.store = value;
        } else if (flag == "--port") {
            auto v = number(flag, value, 1, 65535);
            if (!v) return std::unexpected(v.error());
            o.port = int(*v);
        } else if (flag == "--announce-ms" || flag == "--forget-ms") {
            auto v = number(flag, value, 1, 24LL * 3600 * 1000);
            if (!v) return std::unexpected(v.error());
            (flag == "--announce-ms" ? o.announce : o.forget) = std::chrono::milliseconds(*v);
        } else if (flag == "--hosts") {
            // A repeated --hosts replaces the earlier list, while leftOut keeps the rejects of
            // both.
            o.hosts.clear();
            size_t pos = 0;
            while (pos <= value.size()) {
                // Without a further comma, find gives npos; clamped to the size, it makes pos size
                // + 1, which ends the loop. Unclamped, npos + 1 would wrap to 0 and start over.
                size_t comma = std::min(value.find(',', pos), value.size());
                std::string h(base::trim(std::string_view(value).substr(pos, comma - pos)));
                pos = comma + 1;
                if (h.empty()) continue;
                if (!lanAddress(h)) {
                    base::log::println("halden-peer: host", base::loggable(h, 64), "left out: not a private or link-local IPv4 address");
                    o.leftOut.push_back(h);
                    continue;
                }
                o.hosts.push_back(h);
            }
        } else if (flag == "--user") {
            o.user = value;
        } else {
            return base::fail("unknown argument " + base::quote(flag));
        }
    }
    if (o.store.empty()) return base::fail("--store: the folder of verified copies is required");
    return o;
}

}  // namespace peer
