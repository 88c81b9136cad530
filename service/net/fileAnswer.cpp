#include "net/fileAnswer.h"

#include <algorithm>
#include <memory>
#include <random>

#include "base/strings.h"
#include "net/byteRanges.h"
#include "net/mimeSniff.h"

namespace net {

namespace {

// Text that cannot turn up by chance in a file: a client reading the parts looks for it.
std::string newBoundary() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(gen()),
                  static_cast<unsigned long long>(gen()));
    return buf;
}

std::string contentRange(const ByteRange& r, uint64_t size) { return base::cat("bytes ", r.first, "-", r.last, "/", size); }

BodyStream slice(BodyStream whole, ByteRange r) {
    std::optional<FileStretch> file;
    if (whole.file) file = FileStretch{whole.file->file, whole.file->offset + r.first};
    auto src = std::make_shared<BodyStream>(std::move(whole));
    return BodyStream{r.length(),
                      [src, r](uint64_t offset, size_t n) {
                          if (offset >= r.length()) return std::string_view();
                          return src->read(r.first + offset, size_t(std::min<uint64_t>(n, r.length() - offset)));
                      },
                      std::move(file)};
}

}  // namespace

BodyStream MultipartRanges(BodyStream whole, const std::vector<ByteRange>& ranges, const std::string& type,
                           const std::string& boundary) {
    // Text pieces and pieces of the file, one after the other.
    struct Piece {
        uint64_t at = 0;  // where it starts in the body
        std::string text;
        bool fromFile = false;
        ByteRange range;
        uint64_t length() const { return fromFile ? range.length() : text.size(); }
    };
    struct State {
        BodyStream whole;
        std::vector<Piece> pieces;
    };
    auto st = std::make_shared<State>();
    st->whole = std::move(whole);
    uint64_t at = 0;
    auto add = [&](Piece p) {
        p.at = at;
        at += p.length();
        st->pieces.push_back(std::move(p));
    };
    for (size_t i = 0; i < ranges.size(); ++i) {
        std::string head = base::cat(i == 0 ? "" : "\r\n", "--", boundary, "\r\n");
        if (!type.empty()) head += base::cat("Content-Type: ", type, "\r\n");
        head += base::cat("Content-Range: ", contentRange(ranges[i], st->whole.size), "\r\n\r\n");
        add(Piece{0, std::move(head), false, {}});
        add(Piece{0, {}, true, ranges[i]});
    }
    add(Piece{0, base::cat("\r\n--", boundary, "--\r\n"), false, {}});
    std::shared_ptr<BodyStream::FileParts> fileParts;
    if (st->whole.file) {
        fileParts = std::make_shared<BodyStream::FileParts>(BodyStream::FileParts{st->whole.file->file, {}});
        std::string text;
        for (const Piece& p : st->pieces) {
            if (!p.fromFile) {
                text += p.text;
                continue;
            }
            fileParts->parts.push_back({std::move(text), st->whole.file->offset + p.range.first, p.range.length()});
            text.clear();
        }
        fileParts->parts.push_back({std::move(text), 0, 0});
    }
    return BodyStream{at, [st](uint64_t offset, size_t n) {
                          auto it = std::upper_bound(st->pieces.begin(), st->pieces.end(), offset,
                                                     [](uint64_t o, const Piece& p) { return o < p.at; });
                          if (it == st->pieces.begin()) return std::string_view();
                          const Piece& p = *--it;
                          uint64_t in = offset - p.at;
                          if (in >= p.length()) return std::string_view();
                          size_t len = size_t(std::min<uint64_t>(n, p.length() - in));
                          if (!p.fromFile) return std::string_view(p.text).substr(size_t(in), len);
                          return st->whole.read(p.range.first + in, len);
                      },
                      std::nullopt, std::move(fileParts)};
}

void AnswerFile(const LocalRequest& req, LocalResponse& res, StoredFile file) {
    FileValidators v;
    v.etag = fileEtag(file.size, file.modifiedNs);
    // Whole seconds, rounded down as the date line shows them.
    int64_t ns = file.modifiedNs;
    v.modified = (ns >= 0 ? ns : ns - 999'999'999) / 1'000'000'000;

    FileConditions cond;
    if (req.method == "GET" || req.method == "HEAD") {
        cond.range = req.Header("Range");
        cond.ifRange = req.Header("If-Range");
        cond.ifNoneMatch = req.Header("If-None-Match");
        cond.ifModifiedSince = req.Header("If-Modified-Since");
    }
    FilePlan plan = planFileAnswer(cond, file.size, v);

    res.status = plan.status;
    // A stored file comes from a material server, and this origin is one that the state-changing
    // routes trust: the browser takes the type as sent (never sniffs a script into it) and runs
    // the file, whatever it is, as a sandboxed page of no origin, whose requests say "null".
    res.headers.emplace_back("X-Content-Type-Options", "nosniff");
    res.headers.emplace_back("Content-Security-Policy", "sandbox");
    res.headers.emplace_back("Accept-Ranges", "bytes");
    res.headers.emplace_back("ETag", v.etag);
    res.headers.emplace_back("Last-Modified", httpDate(v.modified));
    switch (plan.status) {
    case 304:
        // No body; the length is the one a 200 would have, as a cache may take it from here.
        res.headers.emplace_back("Content-Length", std::to_string(file.size));
        return;
    case 416:
        res.headers.emplace_back("Content-Range", base::cat("bytes */", file.size));
        return;
    case 200:
        res.stream = std::move(file.body);
        return;
    default:
        break;
    }
    // A part's type is the file's, sniffed from the file's start and not from the part.
    std::string type = file.body.file ? DetectContentType(file.body.file->file.ReadAt(file.body.file->offset, kSniffLen))
                                      : DetectContentType(std::string(file.body.read(0, kSniffLen)));
    if (plan.ranges.size() == 1) {
        res.headers.emplace_back("Content-Range", contentRange(plan.ranges[0], file.size));
        res.contentType = type;
        res.stream = slice(std::move(file.body), plan.ranges[0]);
        return;
    }
    std::string boundary = newBoundary();
    res.contentType = "multipart/byteranges; boundary=" + boundary;
    res.stream = MultipartRanges(std::move(file.body), plan.ranges, type, boundary);
}

}  // namespace net
