#include "net/pipe.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace wendaro::net {

namespace {
const char* const closedPipe = "io: read/write on closed pipe";
}

// A ring buffer guarded by one mutex.
struct PipeState {
    std::mutex mu;
    std::condition_variable readable;  // data, or the writer closed
    std::condition_variable writable;  // space, or the reader closed
    std::vector<char> ring;
    std::size_t head = 0;  // first unread byte
    std::size_t size = 0;  // unread bytes
    bool writerClosed = false;
    std::optional<Error> writerErr;  // what the reader gets after the data
    bool readerClosed = false;
    std::optional<Error> readerErr;  // what writes fail with

    explicit PipeState(std::size_t cap) : ring(std::max<std::size_t>(cap, 1)) {}

    void closeWriter(std::optional<Error> err) {
        std::lock_guard lk(mu);
        if (writerClosed) return;
        writerClosed = true;
        writerErr = std::move(err);
        readable.notify_all();
    }
    void closeReader(std::optional<Error> err) {
        std::lock_guard lk(mu);
        if (readerClosed) return;
        readerClosed = true;
        readerErr = std::move(err);
        size = 0;  // nobody will read it
        writable.notify_all();
    }
};

Pipe makePipe(std::size_t bufferBytes) {
    auto s = std::make_shared<PipeState>(bufferBytes);
    return Pipe{PipeReader(s), PipeWriter(s)};
}

PipeReader& PipeReader::operator=(PipeReader&& o) noexcept {
    if (this != &o) {
        close();
        s_ = std::move(o.s_);
    }
    return *this;
}

PipeReader::~PipeReader() { close(); }

void PipeReader::close() {
    if (s_) s_->closeReader(std::nullopt);
}

void PipeReader::closeWithError(Error err) {
    if (s_) s_->closeReader(std::move(err));
}

Result<std::size_t> PipeReader::read(char* buf, std::size_t n) {
    if (!s_) return fail(closedPipe);
    if (n == 0) return 0;
    auto& s = *s_;
    std::unique_lock lk(s.mu);
    s.readable.wait(lk, [&] { return s.size > 0 || s.writerClosed || s.readerClosed; });
    if (s.readerClosed) return fail(closedPipe);
    if (s.size == 0) {
        if (s.writerErr) return fail(*s.writerErr);
        return 0;
    }
    std::size_t cap = s.ring.size();
    std::size_t k = std::min(n, s.size);
    std::size_t first = std::min(k, cap - s.head);
    std::memcpy(buf, s.ring.data() + s.head, first);
    std::memcpy(buf + first, s.ring.data(), k - first);
    s.head = (s.head + k) % cap;
    s.size -= k;
    if (s.size == 0) s.head = 0;
    s.writable.notify_all();
    return k;
}

PipeWriter& PipeWriter::operator=(PipeWriter&& o) noexcept {
    if (this != &o) {
        if (s_) s_->closeWriter(Error("unexpected EOF"));
        s_ = std::move(o.s_);
    }
    return *this;
}

PipeWriter::~PipeWriter() {
    if (s_) s_->closeWriter(Error("unexpected EOF"));
}

void PipeWriter::close() {
    if (s_) s_->closeWriter(std::nullopt);
}

void PipeWriter::closeWithError(Error err) {
    if (s_) s_->closeWriter(std::move(err));
}

Status PipeWriter::write(std::string_view data) {
    if (!s_) return fail(closedPipe);
    auto& s = *s_;
    std::unique_lock lk(s.mu);
    std::size_t cap = s.ring.size();
    while (!data.empty()) {
        s.writable.wait(lk, [&] { return s.size < cap || s.readerClosed || s.writerClosed; });
        if (s.readerClosed) return fail(s.readerErr ? *s.readerErr : Error(closedPipe));
        if (s.writerClosed) return fail(closedPipe);
        std::size_t tail = (s.head + s.size) % cap;
        std::size_t k = std::min(data.size(), cap - s.size);
        std::size_t first = std::min(k, cap - tail);
        std::memcpy(s.ring.data() + tail, data.data(), first);
        std::memcpy(s.ring.data(), data.data() + first, k - first);
        s.size += k;
        data.remove_prefix(k);
        s.readable.notify_all();
    }
    return {};
}

}  // namespace wendaro::net
