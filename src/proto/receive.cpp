#include "proto/receive.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace wendaro::proto {

namespace fs = std::filesystem;

namespace {

// The last element of a sender's name, in the same way on every platform.
std::string lastElement(std::string_view raw) {
    std::string name = trimSpace(raw);
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
        name.erase(0, 2);
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    auto pos = name.find_last_of("/\\");
    if (pos != std::string::npos) name.erase(0, pos + 1);
    return name;
}

// Whether something stands at path. Only a definite "not found" counts as
// free; a name too long for the file system is an error of its own, since
// no variant of it can be free either.
Result<bool> taken(const std::string& path) {
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(path), ec);
    if (ec == std::errc::filename_too_long) return fail(pathError("stat", path, ec));
    return !(ec ? (ec == std::errc::no_such_file_or_directory) : st.type() == fs::file_type::not_found);
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(fsPath(path), ignored);
}

// Control characters have no place in a stored name: NUL would cut the
// path short at the system call, the others reach terminals and listings.
bool hasControlByte(std::string_view name) {
    return std::any_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// Names Windows reserves for devices, whatever follows the first "." (so
// "con.txt" too); compared without regard to ASCII case, trailing blanks of
// the stem ignored as Windows ignores them.
bool isDeviceName(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (auto& c : stem)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
    std::string_view digit = std::string_view(stem).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
           digit == "\xC2\xB3";
}

// Names that Windows would store as something else or not as a file at all:
// ":" opens an alternate data stream, trailing dots and blanks are dropped,
// device names open the device. Refused on every platform, so a name
// accepted here means the same file everywhere.
bool isWindowsSpecial(std::string_view name) {
    return name.find(':') != std::string_view::npos || name.back() == '.' || name.back() == ' ' ||
           isDeviceName(name);
}

// The most bytes one name may have on the file systems we write to (255
// bytes on Linux; 255 UTF-16 units on Windows, never more than the UTF-8
// bytes).
constexpr std::size_t kMaxNameBytes = 255;

// The temporary file for path: path + ".part.<ns>" beside it, or, where that
// would pass the limit on one name, a hidden ".part.<ns>.<random>" in the
// same folder, so a long name never fails for the suffix alone.
Result<std::string> temporaryPath(const std::string& path) {
    std::string stamp = ".part." + std::to_string(unixNanos());
    std::string tmp = path + stamp;
    if (utf8Path(fsPath(tmp).filename()).size() <= kMaxNameBytes) return tmp;
    auto random = randomBytes(4);
    if (!random) return fail(random.error());
    return utf8Path(fsPath(path).parent_path() / fsPath(stamp + "." + hexEncode(*random)));
}

// Removes what an unfinished reception has left on disk (its temporary file,
// then its reserved final name), on every way out including exceptions.
struct Leftovers {
    std::string temporary;
    std::string placeholder;
    void keep() {
        temporary.clear();
        placeholder.clear();
    }
    ~Leftovers() {
        if (!temporary.empty()) removeQuietly(temporary);
        if (!placeholder.empty()) removeQuietly(placeholder);
    }
};

std::thread startThread(std::function<void()> work) { return std::thread(std::move(work)); }

// Network, hashing and disk each run at their own pace: the caller's thread
// reads the source straight into 1 MiB buffers, a hashing thread and a
// writing thread each take the filled buffers in order, and a buffer is
// reused once both are done with it. Every hand-over is a whole buffer, so
// each thread wakes about once per MiB.
class ReceivePipeline {
public:
    // start runs the two worker threads; it throws as std::thread does, after
    // stopping a worker that did start.
    ReceivePipeline(OutFile& file, detail::StartThread start) : file_(file) {
        for (auto& s : slots_) s.data.reset(new char[kChunk]);
        hasher_ = start([this] { work(hashed_, [this](const Slot& s) {
            hash_.update(s.data.get(), s.size);
            return Status{};
        }); });
        try {
            writer_ = start([this] { work(written_, [this](const Slot& s) {
                return file_.write(s.data.get(), s.size);
            }); });
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ReceivePipeline() { stop(); }
    ReceivePipeline(const ReceivePipeline&) = delete;
    ReceivePipeline& operator=(const ReceivePipeline&) = delete;

    // Reads source to its end through the pipeline; the first read or write
    // error ends it. Returns the number of bytes received.
    Result<std::int64_t> run(net::BodyReader& source) {
        std::int64_t total = 0;
        for (;;) {
            Slot* slot = nextFree();
            if (!slot) break;  // the writer failed
            slot->size = 0;
            bool end = false;
            while (slot->size < kChunk) {
                auto n = source.read(slot->data.get() + slot->size, kChunk - slot->size);
                if (!n) {
                    stop();
                    return fail(n.error());
                }
                if (*n == 0) {
                    end = true;
                    break;
                }
                slot->size += *n;
                total += static_cast<std::int64_t>(*n);
            }
            if (slot->size > 0) publish();
            if (end) break;
        }
        if (auto st = stop(); !st) return fail(st.error());
        return total;
    }

    // The digest of everything received; only after run() succeeded.
    std::string hexDigest() { return hash_.hexDigest(); }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    static constexpr std::size_t kBuffers = 4;

    struct Slot {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    // The buffer to fill next, once both workers have let go of it; null
    // when the writer has failed and nothing more is wanted.
    Slot* nextFree() {
        std::unique_lock lock(mu_);
        readerWaits_ = true;
        freed_.wait(lock, [&] { return err_ || filled_ - std::min(hashed_, written_) < kBuffers; });
        readerWaits_ = false;
        if (err_) return nullptr;
        return &slots_[filled_ % kBuffers];
    }

    void publish() {
        std::lock_guard lock(mu_);
        ++filled_;
        ready_.notify_all();
    }

    // One worker: takes buffer after buffer in order until the reader stops.
    // After a failure buffers are only passed over, so nobody blocks.
    template <class Fn>
    void work(std::uint64_t& done, Fn fn) {
        std::unique_lock lock(mu_);
        for (;;) {
            ready_.wait(lock, [&] { return done < filled_ || stopping_; });
            if (done == filled_) return;
            const Slot& slot = slots_[done % kBuffers];
            bool skip = err_.has_value();
            lock.unlock();
            Status st = skip ? Status{} : fn(slot);
            lock.lock();
            if (!st && !err_) err_ = st.error();
            ++done;
            if (readerWaits_) freed_.notify_one();
        }
    }

    // Lets the workers finish what was published and joins them; returns
    // the first write error. Safe to call more than once.
    Status stop() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            ready_.notify_all();
        }
        if (hasher_.joinable()) hasher_.join();
        if (writer_.joinable()) writer_.join();
        if (err_) return fail(*err_);
        return {};
    }

    OutFile& file_;
    Sha256 hash_;
    std::array<Slot, kBuffers> slots_;
    std::mutex mu_;
    std::condition_variable ready_;  // a buffer was filled, or stopping_
    std::condition_variable freed_;  // a worker let go of a buffer, or failed
    std::uint64_t filled_ = 0, hashed_ = 0, written_ = 0;  // buffers so far, per stage
    bool readerWaits_ = false;
    bool stopping_ = false;
    std::optional<Error> err_;  // the first write error
    std::thread hasher_, writer_;
};

}  // namespace

std::pair<std::string, std::string> splitExt(std::string_view path) {
    // The extension lies within the last element only.
    auto sep = path.find_last_of("/\\");
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep))
        return {std::string(path), ""};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

Result<std::string> SafeJoinBase(std::string_view dir, std::string_view name) {
    std::string base = lastElement(name);
    if (base.empty() || base == "." || base == ".." || hasControlByte(base) || isWindowsSpecial(base))
        return fail(ErrorKind::invalidInput, "invalid filename");
    std::error_code ec;
    fs::path absDir = fs::absolute(fsPath(dir), ec);
    if (ec) return fail(fromErrorCode(ec));
    absDir = absDir.lexically_normal();
    fs::path joined = (absDir / fsPath(base)).lexically_normal();
    fs::path rel = joined.lexically_relative(absDir);
    if (rel.empty() || startsWith(utf8Path(rel), "..")) return fail("path escapes target directory");
    return utf8Path(joined);
}

Result<std::string> UniqueDestPath(std::string_view dir, std::string_view name) {
    auto path = SafeJoinBase(dir, name);
    if (!path) return path;
    auto busy = taken(*path);
    if (!busy) return fail(busy.error());
    if (!*busy) return path;
    auto [stem, ext] = splitExt(*path);
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        busy = taken(candidate);
        if (!busy) return fail(busy.error());
        if (!*busy) return candidate;
    }
    return fail("too many duplicate filenames");
}

namespace detail {

Result<SavedFile> StreamToFile(net::BodyReader& source, std::string_view dir, std::string_view name, bool overwrite,
                               StartThread start) try {
    std::error_code ec;
    fs::create_directories(fsPath(dir), ec);
    if (ec) return fail(pathError("mkdir", dir, ec));

    // Choose the final path; without overwrite, reserve it by creating it
    // exclusively so a concurrent reception of the same name moves on.
    Leftovers leftovers;  // declared before the file, so the file is closed before removal
    std::string path;
    for (int attempt = 0;; ++attempt) {
        auto chosen = overwrite ? SafeJoinBase(dir, name) : UniqueDestPath(dir, name);
        if (!chosen) return fail(chosen.error());
        path = *chosen;
        if (overwrite) {
            // A name the file system cannot hold fails here, before any byte is received.
            if (auto busy = taken(path); !busy) return fail(busy.error());
            break;
        }
        auto placeholder = OutFile::open(path, OutFile::Mode::exclusive);
        if (placeholder) {
            (void)placeholder->close();
            leftovers.placeholder = path;
            break;
        }
        auto busy = taken(path);
        if (!busy || !*busy || attempt >= 100) return fail(placeholder.error());
    }

    auto tmp = temporaryPath(path);
    if (!tmp) return fail(tmp.error());
    auto file = OutFile::open(*tmp, OutFile::Mode::truncate);
    if (!file) return fail(file.error());
    leftovers.temporary = *tmp;

    Result<std::int64_t> total = 0;
    std::string digest;
    {
        ReceivePipeline pipeline(*file, start);
        total = pipeline.run(source);
        if (total) digest = pipeline.hexDigest();
    }
    Status closed = file->close();
    if (!total) return fail(total.error());
    if (!closed) return fail(closed.error());
    if (auto st = overwrite ? renameFile(*tmp, path) : replacePlaceholder(*tmp, path); !st) return fail(st.error());
    leftovers.keep();  // the temporary file is the final file now
    return SavedFile{utf8Path(fsPath(path).filename()), path, *total, digest};
} catch (const std::system_error& e) {
    // A writer thread that cannot start, or the like; the leftovers are gone by now.
    return fail(fromErrorCode(e.code()));
} catch (const std::exception& e) {
    return fail(Error(e.what()));
}

}  // namespace detail

Result<SavedFile> StreamToFile(net::BodyReader& source, std::string_view dir, std::string_view name,
                               bool overwrite) {
    return detail::StreamToFile(source, dir, name, overwrite, startThread);
}

Result<FileHash> HashFile(const std::string& path) {
    auto f = InFile::open(path);
    if (!f) return fail(f.error());
    Sha256 hash;
    std::int64_t total = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
        auto n = f->read(buf.data(), buf.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        hash.update(buf.data(), *n);
        total += static_cast<std::int64_t>(*n);
    }
    return FileHash{total, hash.hexDigest()};
}

void PruneClipCache(const std::string& dir, std::size_t keep, std::chrono::seconds maxAge) {
    std::error_code ec;
    fs::directory_iterator it(fsPath(dir), ec);
    if (ec) return;
    struct Batch {
        fs::path path;
        fs::file_time_type mtime;
    };
    std::vector<Batch> batches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        if (!it->is_directory(e) || e) continue;
        auto mtime = it->last_write_time(e);
        if (e) continue;
        batches.push_back({it->path(), mtime});
    }
    std::sort(batches.begin(), batches.end(), [](const Batch& a, const Batch& b) { return a.mtime > b.mtime; });
    auto now = fs::file_time_type::clock::now();
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (i >= keep || now - batches[i].mtime > maxAge) {
            std::error_code ignored;
            fs::remove_all(batches[i].path, ignored);
        }
    }
}

std::string pullLocalName(std::string_view path, bool isDir, std::int64_t nowSeconds) {
    auto isSep = [](char c) { return c == '\\' || c == '/'; };
    std::size_t end = path.size();
    while (end > 0 && isSep(path[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && !isSep(path[start - 1])) --start;
    std::string name(path.substr(start, end - start));
    // A drive alone ("C:" or "C:\" followed by nothing) names a volume.
    bool drive = start == 0 && name.size() == 2 && name[1] == ':';
    // Nothing usable as a name: an empty path, "." or separators only. A
    // root folder would otherwise get the name ".zip" behind a separator.
    if (name.empty() || name == "." || drive) return "remote-" + std::to_string(nowSeconds) + ".zip";
    if (isDir && !endsWith(toLowerASCII(name), ".zip")) name += ".zip";
    return name;
}

}  // namespace wendaro::proto
