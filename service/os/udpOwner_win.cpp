// The owner of a local UDP port on Windows: the system's UDP table names the owning process and
// when the socket was bound; the process, held open, gives its creation time and program path.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>
#include <optional>
#include <vector>

#include "os/paths.h"
#include "os/udpOwner.h"
#include "os/winText.h"

namespace os {

namespace {

int64_t fileTime(const FILETIME& t) { return (int64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

struct Row {
    DWORD pid;
    int64_t boundAt;
};

struct Address {
    int family = 0;
    unsigned char bytes[16] = {};
};

std::optional<Address> parseAddress(std::string text) {
    Address a;
    if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) text = text.substr(7);
    if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) a.family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) a.family = AF_INET6;
    else return std::nullopt;
    return a;
}

bool sameOrAny(const Address& want, const unsigned char* have) {
    const size_t n = want.family == AF_INET ? 4 : 16;
    bool any = true;
    for (size_t i = 0; i < n; ++i) any = any && have[i] == 0;
    return any || std::memcmp(have, want.bytes, n) == 0;
}

// The rows of the sockets bound to the sender's address (or to every address) and port.
base::Result<std::vector<Row>> boundRows(const Address& addr, int port) {
    std::vector<char> buf(16384);
    for (int attempt = 0;; ++attempt) {
        DWORD size = DWORD(buf.size());
        DWORD rc = GetExtendedUdpTable(buf.data(), &size, FALSE, addr.family, UDP_TABLE_OWNER_MODULE, 0);
        if (rc == NO_ERROR) break;
        // The table grew between the size query and the read: ask again.
        if (rc != ERROR_INSUFFICIENT_BUFFER || attempt == 4)
            return base::fail("udp table: " + win::errorText(rc));
        buf.resize(size + 4096);
    }
    std::vector<Row> rows;
    if (addr.family == AF_INET) {
        auto* t = reinterpret_cast<const MIB_UDPTABLE_OWNER_MODULE*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            if (ntohs(u_short(r.dwLocalPort)) != port) continue;
            if (!sameOrAny(addr, reinterpret_cast<const unsigned char*>(&r.dwLocalAddr))) continue;
            rows.push_back({r.dwOwningPid, r.liCreateTimestamp.QuadPart});
        }
    } else {
        auto* t = reinterpret_cast<const MIB_UDP6TABLE_OWNER_MODULE*>(buf.data());
        for (DWORD i = 0; i < t->dwNumEntries; ++i) {
            const auto& r = t->table[i];
            if (ntohs(u_short(r.dwLocalPort)) != port) continue;
            if (!sameOrAny(addr, r.ucLocalAddr)) continue;
            rows.push_back({r.dwOwningPid, r.liCreateTimestamp.QuadPart});
        }
    }
    return rows;
}

bool ended(HANDLE h) { return WaitForSingleObject(h, 0) != WAIT_TIMEOUT; }

}  // namespace

// The precise clock where the system has one (Windows 8 on); the plain one ticks every 15 ms.
int64_t ownerClock() {
    using Precise = VOID(WINAPI*)(LPFILETIME);
    static Precise precise = reinterpret_cast<Precise>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
    FILETIME now;
    if (precise) precise(&now);
    else GetSystemTimeAsFileTime(&now);
    return fileTime(now);
}

struct UdpOwners::Cache {
    struct Entry {
        int port;
        int64_t boundAt;
        HANDLE process;
        UdpOwner owner;
    };
    std::vector<Entry> entries;

    ~Cache() {
        for (auto& e : entries) CloseHandle(e.process);
    }
    void sweep() {
        std::vector<Entry> alive;
        for (auto& e : entries) {
            if (ended(e.process)) CloseHandle(e.process);
            else alive.push_back(e);
        }
        entries = std::move(alive);
    }
    void add(Entry e) {
        if (entries.size() >= kCacheMax) {
            CloseHandle(entries.front().process);
            entries.erase(entries.begin());
        }
        entries.push_back(e);
    }
};

UdpOwners::UdpOwners() : c_(std::make_unique<Cache>()) {}
UdpOwners::~UdpOwners() = default;

size_t UdpOwners::cached() const { return c_->entries.size(); }

base::Result<UdpOwner> UdpOwners::Find(const UdpSource& from) {
    c_->sweep();
    auto addr = parseAddress(from.addr);
    if (!addr) return base::fail("sender address " + from.addr + " is not an IP address");
    auto rows = boundRows(*addr, from.port);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return base::fail("no socket is bound to port " + std::to_string(from.port));
    if (rows->size() > 1) return base::fail("several sockets share port " + std::to_string(from.port));
    const Row row = rows->front();
    // Process 0 is the system's idle process, never a sender: the table names no owner.
    if (row.pid == 0) return base::fail("the system names no owner of port " + std::to_string(from.port));

    // Without a bind time two sockets of one port cannot be told apart: such answers are not kept
    // (and the decision refuses them).
    for (auto& e : c_->entries)
        if (row.boundAt != 0 && e.port == from.port && e.boundAt == row.boundAt && e.owner.pid == int64_t(row.pid))
            return e.owner;

    UdpOwner owner;
    owner.pid = row.pid;
    owner.boundAt = row.boundAt;
    owner.timed = true;
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, row.pid);
    if (!h) return base::fail("open process " + std::to_string(row.pid) + ": " + win::errorText(GetLastError()));
    auto fail = [&](std::string text) {
        CloseHandle(h);
        return base::fail(std::move(text));
    };
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(h, &created, &exited, &kernel, &user))
        return fail("times of process " + std::to_string(row.pid) + ": " + win::errorText(GetLastError()));
    owner.createdAt = fileTime(created);
    std::wstring image(32768, L'\0');
    DWORD len = DWORD(image.size());
    if (!QueryFullProcessImageNameW(h, 0, image.data(), &len))
        return fail("program of process " + std::to_string(row.pid) + ": " + win::errorText(GetLastError()));
    image.resize(len);
    auto program = finalPath(win::narrow(image));
    if (!program) return fail(program.error().text);
    owner.program = *program;
    if (ended(h)) return fail("process " + std::to_string(row.pid) + " ended");
    if (row.boundAt == 0) {
        CloseHandle(h);
        return owner;
    }
    c_->add({from.port, row.boundAt, h, owner});
    return owner;
}

}  // namespace os
