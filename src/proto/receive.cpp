#include "proto/receive.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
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

// Reads on the caller's thread (hashing as it goes) while a writer thread
// writes the previous chunks, so network, hashing and disk overlap.
class PipelinedWriter {
public:
    // start runs the writer thread; it throws as std::thread does.
    PipelinedWriter(OutFile& file, detail::StartThread start) : file_(file) {
        for (std::size_t i = 0; i + 1 < kBuffers; ++i) free_.emplace_back(kChunk);
        thread_ = start([this] { run(); });
    }
    ~PipelinedWriter() { (void)finish(); }

    std::vector<char> firstBuffer() { return std::vector<char>(kChunk); }

    // Queues a filled buffer for writing; returns an empty one to fill next.
    std::vector<char> push(std::vector<char> buf) {
        std::unique_lock lock(mu_);
        ready_.push_back(std::move(buf));
        cv_.notify_all();
        cv_.wait(lock, [&] { return !free_.empty(); });
        auto next = std::move(free_.back());
        free_.pop_back();
        next.resize(kChunk);
        return next;
    }

    bool failed() {
        std::lock_guard lock(mu_);
        return err_.has_value();
    }

    // Waits until every queued buffer is written; returns the first write error.
    Status finish() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        if (err_) return fail(*err_);
        return {};
    }

    static constexpr std::size_t kChunk = 1 << 20;
    static constexpr std::size_t kBuffers = 4;

private:
    void run() {
        for (;;) {
            std::vector<char> buf;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return !ready_.empty() || done_; });
                if (ready_.empty()) return;
                buf = std::move(ready_.front());
                ready_.pop_front();
            }
            // After a failure buffers are only recycled, so the reader never blocks.
            Status st;
            if (!failed()) st = file_.write(buf.data(), buf.size());
            std::lock_guard lock(mu_);
            if (!st && !err_) err_ = st.error();
            free_.push_back(std::move(buf));
            cv_.notify_all();
        }
    }

    OutFile& file_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::vector<char>> ready_;
    std::vector<std::vector<char>> free_;
    bool done_ = false;
    std::optional<Error> err_;  // the first write error
    std::thread thread_;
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

    Sha256 hash;
    std::int64_t total = 0;
    Status copy;
    {
        PipelinedWriter writer(*file, start);
        std::vector<char> buf = writer.firstBuffer();
        std::size_t filled = 0;
        for (;;) {
            auto n = source.read(buf.data() + filled, buf.size() - filled);
            if (!n) {
                copy = fail(n.error());
                break;
            }
            if (*n == 0) break;
            hash.update(buf.data() + filled, *n);
            filled += *n;
            total += static_cast<std::int64_t>(*n);
            if (filled == buf.size()) {
                buf = writer.push(std::move(buf));
                filled = 0;
                if (writer.failed()) break;
            }
        }
        if (copy && filled > 0) {
            buf.resize(filled);
            (void)writer.push(std::move(buf));
        }
        if (auto st = writer.finish(); copy && !st) copy = st;
    }
    Status closed = file->close();
    if (!copy || !closed) return fail(!copy ? copy.error() : closed.error());
    fs::rename(fsPath(*tmp), fsPath(path), ec);
    if (ec) return fail(Error(fromErrorCode(ec).kind(), "rename " + *tmp + " " + path + ": " + ec.message()));
    leftovers.keep();  // the temporary file is the final file now
    return SavedFile{utf8Path(fsPath(path).filename()), path, total, hash.hexDigest()};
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

}  // namespace wendaro::proto
