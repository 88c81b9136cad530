#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "os/netAdapters.h"
#include "os/procText_posix.h"

namespace os {

namespace fs = std::filesystem;

namespace {

std::string readTrimmed(const fs::path& p) {
    return std::string(base::trim(detail::readProcText(p.c_str())));
}

struct Iface {
    std::string name;
    fs::path dir;
    long index;
};

// The adapters under <root>/class/net in the order of their interface index.
base::Result<std::vector<Iface>> interfaces(const std::string& root) {
    fs::path net = fs::path(root) / "class" / "net";
    std::error_code ec;
    fs::directory_iterator it(net, ec);
    if (ec) return base::fail("read " + net.string() + ": " + ec.message());
    std::vector<Iface> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string idx = readTrimmed(it->path() / "ifindex");
        long n = idx.empty() ? 1L << 30 : std::strtol(idx.c_str(), nullptr, 10);
        out.push_back({it->path().filename().string(), it->path(), n});
    }
    std::sort(out.begin(), out.end(),
              [](const Iface& a, const Iface& b) { return a.index != b.index ? a.index < b.index : a.name < b.name; });
    return out;
}

bool onUsbBus(const fs::path& dev) {
    std::error_code ec;
    auto sub = fs::read_symlink(dev / "subsystem", ec);
    return !ec && sub.filename() == "usb";
}

// An adapter on USB is described by its device's manufacturer and product strings, the way the
// Windows driver names it; others by their interface name.
std::string description(const Iface& i) {
    std::error_code ec;
    fs::path dev = fs::canonical(i.dir / "device", ec);
    if (!ec) {
        // The adapter hangs off one interface of the USB device; the strings sit on the device.
        for (fs::path p = dev; !p.empty() && p != p.root_path(); p = p.parent_path()) {
            if (!onUsbBus(p)) break;
            if (fs::exists(p / "product", ec)) {
                std::string m = readTrimmed(p / "manufacturer"), prod = readTrimmed(p / "product");
                return m.empty() ? prod : prod.empty() ? m : m + " " + prod;
            }
        }
    }
    return i.name;
}

}  // namespace

base::Result<std::vector<NetworkAdapter>> connectedAdapters(const std::string& sysRoot) {
    auto ifs = interfaces(sysRoot);
    if (!ifs) return std::unexpected(ifs.error());
    std::vector<NetworkAdapter> out;
    for (const auto& i : *ifs) {
        // carrier reads 1 or 0 while the interface is up and cannot be read while it is down:
        // such an adapter is disabled rather than unplugged, and is left out.
        std::string carrier = readTrimmed(i.dir / "carrier");
        if (carrier == "1") out.push_back({description(i), 2});
        else if (carrier == "0") out.push_back({description(i), 7});
    }
    return out;
}

base::Result<std::vector<NetworkAdapterConfiguration>> adapterConfigurations(const std::string& sysRoot) {
    auto ifs = interfaces(sysRoot);
    if (!ifs) return std::unexpected(ifs.error());
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) list = nullptr;
    std::vector<NetworkAdapterConfiguration> out;
    for (const auto& i : *ifs) {
        NetworkAdapterConfiguration c{description(i), {}};
        // IPv4 addresses first, then IPv6, as the Windows configuration lists them.
        for (int family : {AF_INET, AF_INET6}) {
            for (ifaddrs* a = list; a; a = a->ifa_next) {
                if (!a->ifa_addr || a->ifa_addr->sa_family != family || i.name != a->ifa_name) continue;
                char buf[INET6_ADDRSTRLEN] = {};
                const void* src = family == AF_INET
                                      ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                      : &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
                if (::inet_ntop(family, src, buf, sizeof buf)) c.IPAddress.push_back(buf);
            }
        }
        out.push_back(std::move(c));
    }
    if (list) ::freeifaddrs(list);
    return out;
}

}  // namespace os
