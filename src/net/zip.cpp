#include "net/zip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"

namespace wendaro::net {

namespace {

constexpr std::size_t kChunk = 1 << 20;
// Chunks below this size are coded on the calling thread: handing them to a
// worker costs about as much as coding them.
constexpr std::size_t kInlineChunk = 64 << 10;
// Sink writes are gathered up to this size so that small headers do not each
// become a write of their own.
constexpr std::size_t kFlush = 256 << 10;
constexpr std::size_t kProbe = 4 << 10;
constexpr std::size_t kStoredBlock = 65535;
constexpr std::uint64_t kMax32 = 0xFFFFFFFF;
constexpr std::uint32_t kMax16 = 0xFFFF;
// Entries expected at least this large get a ZIP64 local header. The margin
// covers the framing of stored blocks (5 bytes per 64 KiB), so an entry of
// the hinted size can never overflow the 32-bit fields.
constexpr std::uint64_t kZip64Hint = 0xFF000000;

constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint16_t kFlagUTF8 = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kVersionDeflate = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kMadeByUnix = (3 << 8) | kVersionZip64;

void put8(std::string& s, std::uint32_t v) { s.push_back(static_cast<char>(v & 0xFF)); }
void put16(std::string& s, std::uint32_t v) {
    put8(s, v);
    put8(s, v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, static_cast<std::uint32_t>(v & kMax32));
    put32(s, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t clamp32(std::uint64_t v) { return v >= kMax32 ? 0xFFFFFFFF : static_cast<std::uint32_t>(v); }

std::size_t storedSize(std::size_t n) { return n + 5 * ((n + kStoredBlock - 1) / kStoredBlock); }

// Stored blocks (BFINAL 0, BTYPE 00): one header byte, since every chunk
// starts on a byte boundary, then LEN and its complement.
void appendStored(const char* in, std::size_t n, std::string& out) {
    out.reserve(out.size() + storedSize(n));
    while (n > 0) {
        std::size_t k = std::min(n, kStoredBlock);
        put8(out, 0);
        put16(out, static_cast<std::uint32_t>(k));
        put16(out, static_cast<std::uint32_t>(~k & 0xFFFF));
        out.append(in, k);
        in += k;
        n -= k;
    }
}

// Codes chunks as raw Deflate blocks that end on a byte boundary and are never
// final, so chunks coded independently concatenate into one valid stream.
// Each chunk starts with an empty history; at 1 MiB per chunk the loss in
// ratio is negligible. One coder per thread.
class ChunkCoder {
public:
    ChunkCoder() {
        ready_ = deflateInit2(&full_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        probeReady_ = deflateInit2(&probe_, 1, Z_DEFLATED, -12, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        ready_ = ready_ && probeReady_;
    }
    ~ChunkCoder() {
        deflateEnd(&full_);
        deflateEnd(&probe_);
    }
    ChunkCoder(const ChunkCoder&) = delete;
    ChunkCoder& operator=(const ChunkCoder&) = delete;

    void encode(const char* in, std::size_t n, std::string& out) {
        out.clear();
        if (n == 0) return;
        if (ready_ && compressible(in, n)) {
            std::size_t bound = deflateBound(&full_, static_cast<uLong>(n)) + 16;
            out.resize(bound);
            deflateReset(&full_);
            full_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
            full_.avail_in = static_cast<uInt>(n);
            full_.next_out = reinterpret_cast<Bytef*>(out.data());
            full_.avail_out = static_cast<uInt>(bound);
            int rc = deflate(&full_, Z_SYNC_FLUSH);
            std::size_t produced = bound - full_.avail_out;
            // A full output buffer could mean an unfinished flush.
            if (rc == Z_OK && full_.avail_in == 0 && full_.avail_out > 0 && produced < storedSize(n)) {
                out.resize(produced);
                return;
            }
            out.clear();
        }
        appendStored(in, n, out);
    }

private:
    // Deflates a few samples of the chunk; data that shrinks in none of them
    // (already compressed media, archives, random bytes) is stored.
    bool compressible(const char* in, std::size_t n) {
        if (n <= 3 * kProbe) return true;
        const std::size_t at[] = {0, n / 2 - kProbe / 2, n - kProbe};
        probeOut_.resize(deflateBound(&probe_, kProbe) + 16);
        for (std::size_t off : at) {
            deflateReset(&probe_);
            probe_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in + off));
            probe_.avail_in = static_cast<uInt>(kProbe);
            probe_.next_out = reinterpret_cast<Bytef*>(probeOut_.data());
            probe_.avail_out = static_cast<uInt>(probeOut_.size());
            if (deflate(&probe_, Z_FINISH) != Z_STREAM_END) return true;
            if (probeOut_.size() - probe_.avail_out < kProbe * 7 / 8) return true;
        }
        return false;
    }

    z_stream full_{};
    z_stream probe_{};
    bool ready_ = false;
    bool probeReady_ = false;
    std::string probeOut_;
};

struct Job {
    std::string in;  // kChunk bytes; n of them used
    std::size_t n = 0;
    std::string out;
    std::uint32_t crc = 0;
    bool done = false;  // guarded by Impl::mu
};

void codeJob(ChunkCoder& coder, Job& job) {
    job.crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(job.in.data()), job.n));
    coder.encode(job.in.data(), job.n, job.out);
}

struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t mode = 0;
    bool hasUnixTime = false;
    std::int32_t unixTime = 0;
    bool zip64Local = false;
    std::uint32_t crc = 0;
    std::uint64_t csize = 0;
    std::uint64_t usize = 0;
    std::uint64_t offset = 0;
};

struct Item {
    enum Kind { header, chunk, end } kind;
    std::size_t entry;
    std::string data;     // header bytes
    Job* job = nullptr;   // chunk
};

// DOS date and time in local time, clamped to the range the format holds.
void dosDateTime(SystemTime t, std::uint16_t& time, std::uint16_t& date) {
    std::tm tm{};
    bool ok = localTime(t, tm);
    int year = tm.tm_year + 1900;
    if (!ok || year < 1980) {
        time = 0;
        date = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    if (year > 2107) {
        time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        return;
    }
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Whether an extractor can write the entry inside its target folder
// whatever separator it takes: "/" is the format's, "\\" the one Windows
// tools also split on. Refused: a leading separator (an absolute path), a
// drive letter, and an empty, "." or ".." segment.
bool safeEntryName(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':') return false;
    std::size_t start = 0;
    for (;;) {
        auto end = name.find_first_of("/\\", start);
        auto seg = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

bool hasNonASCII(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

struct ZipWriter::Impl {
    ZipSink sink;
    ZipOptions opt;

    std::string pending;
    std::uint64_t offset = 0;   // archive bytes produced, pending included
    std::uint64_t flushed = 0;  // archive bytes the sink accepted
    bool broken = false;
    bool finished = false;
    Error error;

    std::vector<Entry> entries;
    std::deque<Item> queue;  // output in archive order

    std::vector<std::unique_ptr<Job>> jobs;
    std::vector<Job*> idle;
    std::size_t maxJobs = 2;
    std::unique_ptr<ChunkCoder> coder;  // the calling thread's

    std::mutex mu;
    std::condition_variable workCv;
    std::condition_variable doneCv;
    std::deque<Job*> work;
    bool stopping = false;
    std::vector<std::thread> threads;
    bool threadsTried = false;

    Impl(ZipSink s, ZipOptions o) : sink(std::move(s)), opt(o) {
        int w = opt.workers;
        if (w < 0) w = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
        opt.workers = w;
        // Enough chunks in flight to keep every worker busy while the caller
        // reads the next one and the oldest waits to be written.
        maxJobs = static_cast<std::size_t>(w) + 2;
    }

    ~Impl() {
        {
            std::lock_guard l(mu);
            stopping = true;
        }
        workCv.notify_all();
        for (auto& t : threads) t.join();
    }

    void startWorkers() {
        threadsTried = true;
        try {
            for (int i = 0; i < opt.workers; ++i) threads.emplace_back([this] { workerLoop(); });
        } catch (const std::system_error&) {
            // Fewer workers than asked (or none): the caller codes the rest.
        }
    }

    void workerLoop() {
        ChunkCoder c;
        for (;;) {
            Job* job;
            {
                std::unique_lock l(mu);
                workCv.wait(l, [&] { return stopping || !work.empty(); });
                if (stopping) return;
                job = work.front();
                work.pop_front();
            }
            codeJob(c, *job);
            {
                std::lock_guard l(mu);
                job->done = true;
            }
            doneCv.notify_all();
        }
    }

    // ------------------------------------------------------------- output

    void sinkWrite(std::string_view d) {
        if (broken || d.empty()) return;
        if (auto st = sink(d); !st) {
            broken = true;
            error = st.error();
            return;
        }
        flushed += d.size();
    }

    void flushPending() {
        sinkWrite(pending);
        pending.clear();
    }

    void emit(std::string_view d) {
        offset += d.size();
        if (pending.size() + d.size() > kFlush || d.size() >= kFlush / 2) flushPending();
        if (d.size() >= kFlush / 2) {
            sinkWrite(d);
        } else {
            pending.append(d);
        }
    }

    // ------------------------------------------------------------- chunks

    Job* acquire() {
        while (idle.empty()) {
            if (jobs.size() < maxJobs) {
                auto j = std::make_unique<Job>();
                j->in.resize(kChunk);
                idle.push_back(j.get());
                jobs.push_back(std::move(j));
            } else {
                drain(Drain::oneJob);
            }
        }
        Job* j = idle.back();
        idle.pop_back();
        j->n = 0;
        j->done = false;
        return j;
    }

    void submit(Job* job, std::size_t entry) {
        if (!threadsTried && opt.workers > 0) startWorkers();
        if (threads.empty() || job->n < kInlineChunk) {
            if (!coder) coder = std::make_unique<ChunkCoder>();
            codeJob(*coder, *job);
            job->done = true;
        } else {
            {
                std::lock_guard l(mu);
                work.push_back(job);
            }
            workCv.notify_one();
        }
        queue.push_back(Item{Item::chunk, entry, {}, job});
    }

    enum class Drain { ready, oneJob, all };

    // Writes queued items in order: only what is ready, until one job is
    // free again, or everything.
    void drain(Drain mode) {
        while (!queue.empty()) {
            Item& it = queue.front();
            if (it.kind == Item::chunk) {
                std::unique_lock l(mu);
                if (!it.job->done) {
                    if (mode == Drain::ready) return;
                    doneCv.wait(l, [&] { return it.job->done; });
                }
                // The lock is released here: the sink may block for long.
            }
            Entry& e = entries[it.entry];
            switch (it.kind) {
                case Item::header:
                    e.offset = offset;
                    emit(it.data);
                    break;
                case Item::chunk: {
                    Job* j = it.job;
                    e.crc = static_cast<std::uint32_t>(crc32_combine(e.crc, j->crc, static_cast<z_off_t>(j->n)));
                    e.usize += j->n;
                    e.csize += j->out.size();
                    emit(j->out);
                    idle.push_back(j);
                    break;
                }
                case Item::end:
                    finishEntry(e);
                    break;
            }
            bool freed = it.kind == Item::chunk;
            queue.pop_front();
            if (freed && mode == Drain::oneJob) return;
        }
    }

    void finishEntry(Entry& e) {
        // A final empty fixed-Huffman block ends the Deflate stream.
        static constexpr char kFinal[] = {0x03, 0x00};
        emit(std::string_view(kFinal, 2));
        e.csize += 2;
        std::string d;
        put32(d, 0x08074b50);
        put32(d, e.crc);
        // Readers that walk local records find 8-byte sizes when the header
        // announced ZIP64; an entry that outgrew its hint needs them anyway.
        if (e.zip64Local || e.csize >= kMax32 || e.usize >= kMax32) {
            put64(d, e.csize);
            put64(d, e.usize);
        } else {
            put32(d, static_cast<std::uint32_t>(e.csize));
            put32(d, static_cast<std::uint32_t>(e.usize));
        }
        emit(d);
    }

    // ------------------------------------------------------------- records

    std::string localHeader(const Entry& e) const {
        std::string h;
        put32(h, 0x04034b50);
        put16(h, e.zip64Local ? kVersionZip64 : kVersionDeflate);
        put16(h, e.flags);
        put16(h, kMethodDeflate);
        put16(h, e.dosTime);
        put16(h, e.dosDate);
        put32(h, 0);  // CRC and sizes follow in the data descriptor
        put32(h, e.zip64Local ? 0xFFFFFFFF : 0);
        put32(h, e.zip64Local ? 0xFFFFFFFF : 0);
        std::string extra;
        if (e.zip64Local) {
            put16(extra, 0x0001);
            put16(extra, 16);
            put64(extra, 0);
            put64(extra, 0);
        }
        if (e.hasUnixTime) {
            put16(extra, 0x5455);
            put16(extra, 5);
            put8(extra, 1);  // modification time only
            put32(extra, static_cast<std::uint32_t>(e.unixTime));
        }
        put16(h, static_cast<std::uint32_t>(e.name.size()));
        put16(h, static_cast<std::uint32_t>(extra.size()));
        h += e.name;
        h += extra;
        return h;
    }

    void centralRecord(const Entry& e, std::string& out) const {
        // ZIP64 fields hold, in this order, only the values that overflow.
        std::string z64;
        if (e.usize >= kMax32) put64(z64, e.usize);
        if (e.csize >= kMax32) put64(z64, e.csize);
        if (e.offset >= kMax32) put64(z64, e.offset);
        std::string extra;
        if (!z64.empty()) {
            put16(extra, 0x0001);
            put16(extra, static_cast<std::uint32_t>(z64.size()));
            extra += z64;
        }
        if (e.hasUnixTime) {
            put16(extra, 0x5455);
            put16(extra, 5);
            put8(extra, 1);
            put32(extra, static_cast<std::uint32_t>(e.unixTime));
        }
        bool zip64 = e.zip64Local || !z64.empty();
        // Unix file type and permissions in the high half; the DOS read-only
        // bit for readers that only look at the low byte.
        std::uint32_t attrs = ((0100000u | (e.mode & 07777u)) << 16) | ((e.mode & 0200u) ? 0u : 1u);
        put32(out, 0x02014b50);
        put16(out, kMadeByUnix);
        put16(out, zip64 ? kVersionZip64 : kVersionDeflate);
        put16(out, e.flags);
        put16(out, kMethodDeflate);
        put16(out, e.dosTime);
        put16(out, e.dosDate);
        put32(out, e.crc);
        put32(out, clamp32(e.csize));
        put32(out, clamp32(e.usize));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, static_cast<std::uint32_t>(extra.size()));
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, attrs);
        put32(out, clamp32(e.offset));
        out += e.name;
        out += extra;
    }

    // ------------------------------------------------------------- API

    Status addFile(const std::string& name, SystemTime modTime, std::uint32_t mode, std::int64_t sizeHint,
                   BodyReader* content) {
        if (broken) return fail(error);
        if (finished) return fail("zip: archive already finished");
        if (name.empty() || name.size() > kMax16) return fail("zip: invalid entry name length");
        if (!safeEntryName(name)) return fail(ErrorKind::invalidInput, "zip: unsafe entry name");
        Entry e;
        e.name = name;
        e.flags = kFlagDescriptor | (hasNonASCII(name) ? kFlagUTF8 : 0);
        dosDateTime(modTime, e.dosTime, e.dosDate);
        e.mode = mode;
        auto unix = std::chrono::duration_cast<std::chrono::seconds>(modTime.time_since_epoch()).count();
        if (opt.extendedTimestamp && unix >= std::numeric_limits<std::int32_t>::min() &&
            unix <= std::numeric_limits<std::int32_t>::max()) {
            e.hasUnixTime = true;
            e.unixTime = static_cast<std::int32_t>(unix);
        }
        e.zip64Local = sizeHint >= 0 && static_cast<std::uint64_t>(sizeHint) >= kZip64Hint;
        std::size_t idx = entries.size();
        queue.push_back(Item{Item::header, idx, localHeader(e), nullptr});
        entries.push_back(std::move(e));

        Error readError;
        bool readFailed = false;
        while (content && !broken) {
            Job* j = acquire();
            bool eof = false;
            while (j->n < kChunk) {
                auto r = content->read(j->in.data() + j->n, kChunk - j->n);
                if (!r) {
                    readFailed = true;
                    readError = r.error().wrap("read " + name);
                    eof = true;
                    break;
                }
                if (*r == 0) {
                    eof = true;
                    break;
                }
                j->n += std::min(*r, kChunk - j->n);
            }
            if (j->n == 0) {
                idle.push_back(j);
                break;
            }
            submit(j, idx);
            drain(Drain::ready);
            if (eof) break;
        }
        queue.push_back(Item{Item::end, idx, {}, nullptr});
        drain(Drain::ready);
        if (broken) return fail(error);
        if (readFailed) return fail(readError);
        return {};
    }

    Status finish() {
        if (broken) return fail(error);
        if (finished) return {};
        drain(Drain::all);
        std::uint64_t cdStart = offset;
        std::string buf;
        for (const Entry& e : entries) {
            centralRecord(e, buf);
            if (buf.size() >= kFlush) {
                emit(buf);
                buf.clear();
            }
        }
        emit(buf);
        std::uint64_t cdSize = offset - cdStart;
        std::uint64_t count = entries.size();
        bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
        std::string end;
        if (zip64) {
            std::uint64_t recordAt = offset;
            put32(end, 0x06064b50);
            put64(end, 44);  // size of the rest of this record
            put16(end, kMadeByUnix);
            put16(end, kVersionZip64);
            put32(end, 0);  // this disk
            put32(end, 0);  // disk with the central directory
            put64(end, count);
            put64(end, count);
            put64(end, cdSize);
            put64(end, cdStart);
            put32(end, 0x07064b50);
            put32(end, 0);
            put64(end, recordAt);
            put32(end, 1);  // disks in all
        }
        std::uint32_t count16 = count >= kMax16 ? kMax16 : static_cast<std::uint32_t>(count);
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        put16(end, count16);
        put16(end, count16);
        put32(end, clamp32(cdSize));
        put32(end, clamp32(cdStart));
        put16(end, 0);  // comment
        emit(end);
        flushPending();
        if (broken) return fail(error);
        finished = true;
        return {};
    }
};

ZipWriter::ZipWriter(ZipSink sink, ZipOptions options)
    : impl_(std::make_unique<Impl>(std::move(sink), options)) {}

ZipWriter::~ZipWriter() = default;

Status ZipWriter::addFile(const std::string& name, SystemTime modTime, std::uint32_t mode, std::int64_t sizeHint,
                          BodyReader* content) {
    return impl_->addFile(name, modTime, mode, sizeHint, content);
}

Status ZipWriter::finish() { return impl_->finish(); }

bool ZipWriter::ok() const { return !impl_->broken; }

std::uint64_t ZipWriter::bytesWritten() const { return impl_->flushed; }

// ----------------------------------------------------------------- folders

namespace {

namespace fs = std::filesystem;

// A file's bytes; gives up with the context's error once it is done, so a
// large file stops promptly when the client has gone.
class FileBody : public BodyReader {
public:
    FileBody(InFile f, const ContextPtr& ctx) : file_(std::move(f)), ctx_(ctx) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        if (ctx_->done()) return fail(ctx_->err());
        return file_.read(buf, n);
    }
private:
    InFile file_;
    const ContextPtr& ctx_;
};

class Walker {
public:
    Walker(ZipWriter& w, const ContextPtr& ctx) : w_(w), ctx_(ctx) {}

    Status walk(const fs::path& dir, const std::string& prefix) {
        if (ctx_->done()) return fail(ctx_->err());
        // Each folder is listed with its files' information first, as one
        // snapshot; the files are opened later, one by one.
        std::vector<Node> list;
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (auto n = describe(*it)) list.push_back(std::move(*n));
        }
        // std::string compares as unsigned bytes: UTF-8 byte order.
        std::sort(list.begin(), list.end(), [](const Node& a, const Node& b) { return a.name < b.name; });
        for (Node& n : list) {
            // A name is one path segment on every system: "\\" is an
            // ordinary character on POSIX and never a separator here.
            std::string rel = prefix.empty() ? n.name : prefix + "/" + n.name;
            if (n.isDir) {
                if (auto s = walk(n.path, rel); !s) return s;
            } else if (auto s = addFile(n, rel); !s) {
                return s;
            }
        }
        return {};
    }

private:
    struct Node {
        std::string name;
        fs::path path;
        bool isDir = false;
        std::uint64_t size = 0;
        SystemTime mtime;
        std::uint32_t mode = 0;
    };

    // Folders and regular files whose name and information can be read;
    // links are not followed, other kinds are left out.
    static std::optional<Node> describe(const fs::directory_entry& entry) {
        Node n;
        try {
            n.name = utf8Path(entry.path().filename());
        } catch (const std::exception&) {
            return std::nullopt;  // not convertible to UTF-8
        }
        n.path = entry.path();
        std::error_code ec;
        auto st = entry.symlink_status(ec);
        if (ec) return std::nullopt;
        if (fs::is_directory(st)) {
            n.isDir = true;
            return n;
        }
        if (!fs::is_regular_file(st)) return std::nullopt;
        n.size = entry.file_size(ec);
        if (ec) return std::nullopt;
        auto ftime = entry.last_write_time(ec);
        if (ec) return std::nullopt;
        n.mtime = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            std::chrono::file_clock::to_sys(ftime));
        n.mode = static_cast<std::uint32_t>(st.permissions()) & 07777u;
        return n;
    }

    Status addFile(const Node& n, const std::string& rel) {
        if (ctx_->done()) return fail(ctx_->err());
        std::unique_ptr<FileBody> body;
        if (auto f = InFile::open(utf8Path(n.path))) body = std::make_unique<FileBody>(std::move(*f), ctx_);
        auto s = w_.addFile(rel, n.mtime, n.mode, static_cast<std::int64_t>(n.size), body.get());
        if (s) return {};
        if (!w_.ok()) return s;
        if (ctx_->done()) return fail(ctx_->err());
        // The file failed part-way: its entry keeps what was read and the
        // archive goes on.
        return {};
    }

    ZipWriter& w_;
    const ContextPtr& ctx_;
};

}  // namespace

Status zipDirectory(const std::string& dir, const ZipSink& sink, const ContextPtr& ctx, ZipOptions options) {
    ZipWriter w(sink, options);
    Walker walker(w, ctx);
    if (auto s = walker.walk(fsPath(dir), ""); !s) return s;
    if (ctx->done()) return fail(ctx->err());
    return w.finish();
}

}  // namespace wendaro::net
