#include "desktop/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>

namespace wendaro::desktop {

namespace {

// zlib counts in 32-bit units; larger buffers are fed in slices.
constexpr std::size_t kSlice = std::size_t{1} << 30;

Error zlibError(const z_stream& s, int rc, const char* fallback) {
    if (s.msg) return Error(std::string("gzip: ") + s.msg);
    if (rc == Z_MEM_ERROR) return Error("gzip: out of memory");
    return Error(std::string("gzip: ") + fallback);
}

struct DeflateEnd {
    void operator()(z_stream* s) const { deflateEnd(s); }
};
struct InflateEnd {
    void operator()(z_stream* s) const { inflateEnd(s); }
};

}  // namespace

Result<std::string> GzipBytes(std::string_view data) {
    z_stream s{};
    int rc = deflateInit2(&s, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) return fail(zlibError(s, rc, "deflateInit2 failed"));
    std::unique_ptr<z_stream, DeflateEnd> guard(&s);

    // No name, no time stamp, OS 255 ("unknown"): the same bytes on every
    // platform (zlib would otherwise write its build's OS code).
    gz_header header{};
    header.os = 255;
    if ((rc = deflateSetHeader(&s, &header)) != Z_OK) return fail(zlibError(s, rc, "deflateSetHeader failed"));

    // Room for the worst case, so that one pass suffices; the bound of a
    // slice-sized input is added per slice for inputs above 4 GiB.
    std::size_t bound = 0;
    for (std::size_t left = data.size(); ; left -= std::min(left, kSlice)) {
        bound += deflateBound(&s, static_cast<uLong>(std::min(left, kSlice)));
        if (left <= kSlice) break;
    }
    std::string out;
    Status st;
    out.resize_and_overwrite(bound, [&](char* buf, std::size_t) -> std::size_t {
        std::size_t inPos = 0, outPos = 0;
        for (;;) {
            if (s.avail_in == 0 && inPos < data.size()) {
                const std::size_t n = std::min(data.size() - inPos, kSlice);
                s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + inPos));
                s.avail_in = static_cast<uInt>(n);
                inPos += n;
            }
            const std::size_t room = std::min(bound - outPos, kSlice);
            s.next_out = reinterpret_cast<Bytef*>(buf + outPos);
            s.avail_out = static_cast<uInt>(room);
            const int flush = inPos == data.size() ? Z_FINISH : Z_NO_FLUSH;
            rc = deflate(&s, flush);
            outPos += room - s.avail_out;
            if (rc == Z_STREAM_END) return outPos;
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                st = fail(zlibError(s, rc, "deflate failed"));
                return 0;
            }
            if (rc == Z_BUF_ERROR && outPos == bound) {
                st = fail(Error("gzip: output exceeds deflate bound"));
                return 0;
            }
        }
    });
    if (!st) return fail(st.error());
    return out;
}

Result<std::string> GunzipBytes(std::string_view stream, std::size_t limit) {
    z_stream s{};
    int rc = inflateInit2(&s, 15 + 16);
    if (rc != Z_OK) return fail(zlibError(s, rc, "inflateInit2 failed"));
    std::unique_ptr<z_stream, InflateEnd> guard(&s);

    const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::string out;
    std::size_t total = 0, inPos = 0;
    // The first guess is the size the trailer records (modulo 4 GiB, and
    // only a hint: the stream may lie or hold several members, so it is held
    // to Deflate's largest ratio of 1032:1), one byte more so that a correct
    // hint ends without a second round, else the usual ratio of bitmaps.
    // Growth doubles and leaves the new room uninitialised for inflate to fill.
    std::size_t want = std::max<std::size_t>(std::size_t{64} << 10, stream.size() * 4);
    if (stream.size() >= 18) {
        const auto* tail = reinterpret_cast<const unsigned char*>(stream.data() + stream.size() - 4);
        const std::size_t recorded = std::size_t{tail[0]} | std::size_t{tail[1]} << 8 |
                                     std::size_t{tail[2]} << 16 | std::size_t{tail[3]} << 24;
        want = std::min(recorded, stream.size() * 1032) + 1;
    }
    want = std::min(cap, want);
    for (;;) {
        if (total == out.size()) {
            if (total == cap) break;  // read exactly limit + 1 bytes: the caller sees the excess
            const std::size_t grown = std::min(cap, std::max(want, total * 2));
            // (GCC 12's library passes the capacity, not the size, to the callback.)
            out.resize_and_overwrite(grown, [grown](char*, std::size_t) { return grown; });
        }
        if (s.avail_in == 0 && inPos < stream.size()) {
            const std::size_t n = std::min(stream.size() - inPos, kSlice);
            s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + inPos));
            s.avail_in = static_cast<uInt>(n);
            inPos += n;
        }
        const std::size_t room = std::min(out.size() - total, kSlice);
        s.next_out = reinterpret_cast<Bytef*>(out.data() + total);
        s.avail_out = static_cast<uInt>(room);
        rc = inflate(&s, Z_NO_FLUSH);
        total += room - s.avail_out;
        if (rc == Z_STREAM_END) {
            // Another member may follow, as with gunzip.
            if (s.avail_in == 0 && inPos == stream.size()) break;
            if ((rc = inflateReset(&s)) != Z_OK) return fail(zlibError(s, rc, "inflateReset failed"));
            continue;
        }
        if (rc == Z_BUF_ERROR) {
            if (s.avail_out == 0) continue;  // output full: grow
            return fail(Error("gzip: unexpected EOF"));
        }
        if (rc != Z_OK) {
            if (rc == Z_NEED_DICT) return fail(Error("gzip: invalid header"));
            return fail(zlibError(s, rc, "corrupt stream"));
        }
        if (s.avail_in == 0 && inPos == stream.size() && s.avail_out != 0)
            return fail(Error("gzip: unexpected EOF"));
    }
    out.resize(total);
    return out;
}

}  // namespace wendaro::desktop
