#include "proto/receive.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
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

bool exists(const std::string& path) {
    std::error_code ec;
    auto st = fs::symlink_status(fsPath(path), ec);
    // Only a definite "not found" counts as free.
    return !(ec ? (ec == std::errc::no_such_file_or_directory) : st.type() == fs::file_type::not_found);
}

void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(fsPath(path), ignored);
}

// Reads on the caller's thread (hashing as it goes) while a writer thread
// writes the previous chunks, so network, hashing and disk overlap.
class PipelinedWriter {
public:
    explicit PipelinedWriter(OutFile& file) : file_(file) {
        for (std::size_t i = 0; i + 1 < kBuffers; ++i) free_.emplace_back(kChunk);
        thread_ = std::thread([this] { run(); });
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
    if (base.empty() || base == "." || base == "..") return fail("invalid filename");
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
    if (!exists(*path)) return path;
    auto [stem, ext] = splitExt(*path);
    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
        if (!exists(candidate)) return candidate;
    }
    return fail("too many duplicate filenames");
}

Result<SavedFile> StreamToFile(net::BodyReader& source, std::string_view dir, std::string_view name,
                               bool overwrite) {
    std::error_code ec;
    fs::create_directories(fsPath(dir), ec);
    if (ec) return fail(pathError("mkdir", dir, ec));

    // Choose the final path; without overwrite, reserve it by creating it
    // exclusively so a concurrent reception of the same name moves on.
    std::string path;
    bool reserved = false;
    for (int attempt = 0;; ++attempt) {
        auto chosen = overwrite ? SafeJoinBase(dir, name) : UniqueDestPath(dir, name);
        if (!chosen) return fail(chosen.error());
        path = *chosen;
        if (overwrite) break;
        auto placeholder = OutFile::open(path, OutFile::Mode::exclusive);
        if (placeholder) {
            (void)placeholder->close();
            reserved = true;
            break;
        }
        if (!exists(path) || attempt >= 100) return fail(placeholder.error());
    }
    auto release = [&] {
        if (reserved) removeQuietly(path);
    };

    std::string tmp = path + ".part." + std::to_string(unixNanos());
    auto file = OutFile::open(tmp, OutFile::Mode::truncate);
    if (!file) {
        release();
        return fail(file.error());
    }

    Sha256 hash;
    std::int64_t total = 0;
    Status copy;
    {
        PipelinedWriter writer(*file);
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
    if (!copy || !closed) {
        removeQuietly(tmp);
        release();
        return fail(!copy ? copy.error() : closed.error());
    }
    fs::rename(fsPath(tmp), fsPath(path), ec);
    if (ec) {
        removeQuietly(tmp);
        release();
        return fail(Error("rename " + tmp + " " + path + ": " + ec.message()));
    }
    return SavedFile{utf8Path(fsPath(path).filename()), path, total, hash.hexDigest()};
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
