// Unpacking the full installation package. The central directory is
// authoritative (local headers of streamed archives carry no sizes); entries
// are stored or Deflate, ZIP64 sizes and offsets are understood. Each entry is
// inflated as a stream, never past the size its directory record declares,
// and its CRC-32 is checked. Permission bits are read from entries made on
// Unix, which keep them in the high half of the external attributes.
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "core/files.h"
#include "update/updater.h"

namespace wendaro::update {

namespace fs = std::filesystem;

namespace {

std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

Error zipError(std::string_view what) { return Error(ErrorKind::invalidInput, "zip: " + std::string(what)); }

struct Entry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
    std::int64_t mode = 0;  // permission bits; 0 when not made on Unix
};

constexpr unsigned kMadeOnUnix = 3;

class Archive {
public:
    explicit Archive(InFile f) : f_(std::move(f)) {}

    Status readAt(std::uint64_t offset, void* buf, std::size_t n) {
        if (!seek(offset)) return fail(zipError("seek failed"));
        return readExactly(buf, n);
    }

    Result<std::vector<Entry>> directory() {
        auto end = f_.size();
        if (!end) return fail(zipError("seek failed"));
        const std::uint64_t fileSize = *end;
        // The end record is 22 bytes plus a comment of at most 64 KiB.
        const std::uint64_t tail = std::min<std::uint64_t>(fileSize, 22 + 65535);
        std::vector<unsigned char> buf(tail);
        if (auto st = readAt(fileSize - tail, buf.data(), buf.size()); !st) return fail(st.error());
        std::int64_t eocd = -1;
        for (std::int64_t i = static_cast<std::int64_t>(tail) - 22; i >= 0; --i)
            if (le(&buf[i], 4) == 0x06054b50) {
                eocd = i;
                break;
            }
        if (eocd < 0) return fail(zipError("not a valid zip file"));
        const unsigned char* e = &buf[eocd];
        std::uint64_t count = le(e + 10, 2), dirSize = le(e + 12, 4), dirOffset = le(e + 16, 4);
        const std::uint64_t eocdPos = fileSize - tail + static_cast<std::uint64_t>(eocd);
        if ((count == 0xFFFF || dirSize == 0xFFFFFFFF || dirOffset == 0xFFFFFFFF) && eocdPos >= 20) {
            unsigned char loc[20];
            if (auto st = readAt(eocdPos - 20, loc, sizeof loc); !st) return fail(st.error());
            if (le(loc, 4) == 0x07064b50) {
                unsigned char z[56];
                if (auto st = readAt(le(loc + 8, 8), z, sizeof z); !st) return fail(st.error());
                if (le(z, 4) != 0x06064b50) return fail(zipError("bad zip64 end record"));
                count = le(z + 32, 8);
                dirSize = le(z + 40, 8);
                dirOffset = le(z + 48, 8);
            }
        }
        if (dirOffset > fileSize || dirSize > fileSize - dirOffset) return fail(zipError("bad central directory"));
        std::vector<unsigned char> dir(dirSize);
        if (auto st = readAt(dirOffset, dir.data(), dir.size()); !st) return fail(st.error());

        std::vector<Entry> entries;
        std::size_t p = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (p + 46 > dir.size() || le(&dir[p], 4) != 0x02014b50) return fail(zipError("bad central directory"));
            const unsigned char* h = &dir[p];
            Entry en;
            if (h[5] == kMadeOnUnix) en.mode = static_cast<std::int64_t>((le(h + 38, 4) >> 16) & 0777);
            en.method = static_cast<std::uint16_t>(le(h + 10, 2));
            en.crc = static_cast<std::uint32_t>(le(h + 16, 4));
            en.compressed = le(h + 20, 4);
            en.size = le(h + 24, 4);
            en.offset = le(h + 42, 4);
            const std::size_t nameLen = le(h + 28, 2), extraLen = le(h + 30, 2), commentLen = le(h + 32, 2);
            if (p + 46 + nameLen + extraLen + commentLen > dir.size()) return fail(zipError("bad central directory"));
            en.name.assign(reinterpret_cast<const char*>(h + 46), nameLen);
            readZip64(h + 46 + nameLen, extraLen, en);
            entries.push_back(std::move(en));
            p += 46 + nameLen + extraLen + commentLen;
        }
        return entries;
    }

    // Copies one entry's bytes, inflated when needed, to out.
    Status extract(const Entry& en, OutFile& out) {
        unsigned char local[30];
        if (auto st = readAt(en.offset, local, sizeof local); !st) return st;
        if (le(local, 4) != 0x04034b50) return fail(zipError("bad local header"));
        const std::uint64_t dataStart = en.offset + 30 + le(local + 26, 2) + le(local + 28, 2);
        if (!seek(dataStart)) return fail(zipError("seek failed"));
        if (en.method != 0 && en.method != 8) return fail(zipError("unsupported compression method"));

        std::vector<unsigned char> in(64 << 10), buf(256 << 10);
        std::uint64_t left = en.compressed, written = 0;
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
        const auto emit = [&](const unsigned char* data, std::size_t n) -> Status {
            if (written + n > en.size) return fail(zipError("entry larger than declared"));
            written += n;
            crc = static_cast<std::uint32_t>(crc32(crc, data, static_cast<uInt>(n)));
            return out.write(reinterpret_cast<const char*>(data), n);
        };
        // The next piece of the entry's compressed bytes; 0 at its end.
        const auto fill = [&]() -> Result<std::size_t> {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (auto st = readExactly(in.data(), want); !st) return fail(st.error());
            left -= want;
            return want;
        };

        if (en.method == 0) {
            for (;;) {
                auto n = fill();
                if (!n) return fail(n.error());
                if (*n == 0) break;
                if (auto st = emit(in.data(), *n); !st) return st;
            }
        } else {
            z_stream z{};
            if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail(zipError("inflate init failed"));
            std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
            for (bool ended = false; !ended;) {
                if (z.avail_in == 0) {
                    auto n = fill();
                    if (!n) return fail(n.error());
                    if (*n == 0) return fail(zipError("unexpected end of data"));
                    z.next_in = in.data();
                    z.avail_in = static_cast<uInt>(*n);
                }
                z.next_out = buf.data();
                z.avail_out = static_cast<uInt>(buf.size());
                const int rc = inflate(&z, Z_NO_FLUSH);
                // With input and room for output, no progress means bad data.
                if (rc == Z_STREAM_END)
                    ended = true;
                else if (rc != Z_OK)
                    return fail(zipError("corrupt data"));
                if (auto st = emit(buf.data(), buf.size() - z.avail_out); !st) return st;
            }
        }
        if (written != en.size || crc != en.crc) return fail(zipError("checksum error"));
        return {};
    }

private:
    bool seek(std::uint64_t offset) { return f_.seek(static_cast<std::int64_t>(offset)).has_value(); }
    Status readExactly(void* buf, std::size_t n) {
        auto got = f_.readFull(static_cast<char*>(buf), n);
        if (!got || *got != n) return fail(zipError("unexpected end of archive"));
        return {};
    }

    static void readZip64(const unsigned char* extra, std::size_t len, Entry& en) {
        std::size_t p = 0;
        while (p + 4 <= len) {
            const std::size_t id = le(extra + p, 2), size = le(extra + p + 2, 2);
            if (p + 4 + size > len) return;
            if (id == 0x0001) {
                const unsigned char* v = extra + p + 4;
                std::size_t q = 0;
                const auto take = [&](std::uint64_t& field) {
                    if (field == 0xFFFFFFFF && q + 8 <= size) {
                        field = le(v + q, 8);
                        q += 8;
                    }
                };
                take(en.size);
                take(en.compressed);
                take(en.offset);
                return;
            }
            p += 4 + size;
        }
    }

    InFile f_;
};

}  // namespace

Result<std::vector<std::string>> extractZip(const std::string& archive, const std::string& destDir,
                                            const ExtractedMode& modeOf) {
    auto f = InFile::open(archive);
    if (!f) return fail(f.error());
    Archive zip(std::move(*f));
    auto entries = zip.directory();
    if (!entries) return fail(entries.error());
    std::vector<std::string> names;
    for (const auto& en : *entries) {
        if (!en.name.empty() && en.name.back() == '/') continue;
        auto clean = proto::CleanReleasePath(en.name);
        if (!clean) continue;
        auto target = safeUpdatePath(destDir, *clean);
        if (!target) continue;
        std::error_code ec;
        fs::create_directories(fsPath(*target).parent_path(), ec);
        if (ec) return fail(pathError("mkdir", utf8Path(fsPath(*target).parent_path()), ec));
        auto out = OutFile::createNew(*target, modeOf(*clean, en.mode));
        if (!out) return fail(out.error());
        auto copied = zip.extract(en, *out);
        auto closed = out->close();
        if (!copied) return fail(copied.error().wrap(*clean));
        if (!closed) return fail(closed.error());
        names.push_back(*clean);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace wendaro::update
