// The kernel's copies for a Wire, kept apart from the buffered socket I/O in
// http_wire.cpp: file to socket for Wire::sendFile, socket to socket for
// Wire::spliceTo; platform/kernel_copy.h makes them.
#include "net/http_wire.h"
#include "net/seekable_file.h"

namespace wendaro::net::detail {

// A copy's steps under the wire's I/O time-out; an expiry reads as the
// time-out's own error.
class Wire::Bound final : public platform::StepBound {
public:
    explicit Bound(Wire& wire) : wire_(wire) {}
    platform::Step run(const std::function<platform::Step()>& step) override {
        platform::Step out;
        error_code ec;
        wire_.timed([&](error_code&) {
            out = step();
            return out.bytes;
        }, ec);
        if (ec) out.error = ec.value();
        return out;
    }

private:
    Wire& wire_;
};

namespace {

error_code systemError(int code) { return error_code(code, asio::error::get_system_category()); }

}  // namespace

void Wire::sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length, error_code& ec) {
    Bound bound(*this);
    const auto sent = platform::sendFile(native_.load(), file.file(), offset, length, bound);
    switch (sent.end) {
        case platform::CopyEnd::done: ec = {}; break;
        case platform::CopyEnd::sourceEnded: ec = asio::error::eof; break;
        case platform::CopyEnd::sourceFailed: ec = asio::error::fault; break;
        case platform::CopyEnd::sinkEnded:
        case platform::CopyEnd::sinkFailed: ec = systemError(sent.error); break;
    }
}

Spliced Wire::spliceTo(Wire& to, std::uint64_t length, platform::KernelSplice& splice) {
    Bound fromBound(*this), toBound(to);
    const auto moved = splice.move(native_.load(), to.native_.load(), length, fromBound, toBound);
    Spliced r{moved.in, moved.out};
    switch (moved.how.end) {
        case platform::CopyEnd::done: break;
        case platform::CopyEnd::sourceEnded: r.inError = asio::error::eof; break;
        case platform::CopyEnd::sourceFailed: r.inError = systemError(moved.how.error); break;
        case platform::CopyEnd::sinkEnded: r.outError = asio::error::broken_pipe; break;
        case platform::CopyEnd::sinkFailed: r.outError = systemError(moved.how.error); break;
    }
    return r;
}

}  // namespace wendaro::net::detail
