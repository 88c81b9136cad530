/*
 * Checks files against a content id and gives a copy its final name only after that check. Both
 * public operations go through one reader, which maps a file in windows, hashes it and can pass
 * each window on: the plain check gives it no callback, the copy gives it one that writes the
 * working file. The MD5 verdict comes after the last window, so the copy holds back its rename
 * until reading, sync and close have all succeeded.
 */
#include "biz/rcsManager/peers/peerStore.h"

#include <cstdio>
#include <functional>

#include "base/strings.h"
#include "biz/rcsManager/partialFile.h"
#include "os/crypto.h"
#include "os/fileSync.h"
#include "os/mappedFile.h"

namespace rcsManager::peers {

namespace {

// Reads root/rel window by window, hands each to each, and compares length and MD5 with id.
base::Result<> readChecked(const os::BeneathRoot& root, const std::string& rel, const ContentId& id,
                           const std::function<bool(std::string_view)>& each) {
    auto f = os::MappedFile::OpenBeneath(root, rel);
    if (!f) return std::unexpected(f.error());
    // A wrong length fails here, before a byte is hashed or handed to each.
    if (f->size() != id.length)
        return base::fail(base::cat(root.path(), "/", rel, ": ", f->size(), " bytes, not ", id.length));
    os::Hasher md5(os::HashAlg::md5);
    for (uint64_t off = 0; off < f->size();) {
        std::string_view v = f->View(off, size_t(os::kMapWindow));
        if (v.empty()) return base::fail(base::cat(root.path(), "/", rel, ": cannot read at byte ", off));
        md5.update(v);
        if (each && !each(v)) return base::fail(base::cat("write of the copy of ", root.path(), "/", rel, " failed"));
        off += v.size();
    }
    std::string got = os::hex(md5.finish());
    if (got != id.md5) return base::fail(base::cat(root.path(), "/", rel, ": MD5 ", got, ", not ", id.md5));
    return {};
}

}  // namespace

std::string storeRel(const ContentId& id) { return base::cat(kStoreFolder, "/", id.text()); }
std::string storePartRel(const ContentId& id) { return partName(storeRel(id)); }

base::Result<> checkFile(const os::BeneathRoot& root, const std::string& rel, const ContentId& id) {
    return readChecked(root, rel, id, {});
}

base::Result<> copyChecked(const os::BeneathRoot& root, const std::string& fromRel, const std::string& toRel,
                           const ContentId& id) {
    const std::string part = partName(toRel);
    auto out = os::createFileBeneath(root, part);
    if (!out) return std::unexpected(out.error());
    std::FILE* f = *out;
    uint64_t written = 0;
    auto res = readChecked(root, fromRel, id, [f, &written](std::string_view v) {
        if (std::fwrite(v.data(), 1, v.size(), f) != v.size()) return false;
        // On its way to the disk as it is written: the sync before the rename waits for little.
        os::startWriteback(f, written, v.size());
        written += v.size();
        return true;
    });
    // From here res keeps the first error: sync and rename run only while it holds success, but
    // the close runs either way so that the handle is released.
    if (res) res = os::syncFile(f);
    bool closed = std::fclose(f) == 0;
    if (res && !closed) res = base::fail(base::cat("write ", root.path(), "/", part, ": failed"));
    if (res) res = os::replaceBeneath(root, part, toRel);
    // Also reached when the rename fails; an error of the removal is dropped so that the caller
    // gets the first cause.
    if (!res) (void)os::removeFileBeneath(root, part);
    return res;
}

}  // namespace rcsManager::peers
