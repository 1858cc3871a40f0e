#include "net/server_writer.h"

#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/http_date.h"
#include "net/seekable_file.h"
#include "net/server_internal.h"
#include "platform/kernel_copy.h"

namespace wendaro::net::detail {

namespace http = beast::http;

namespace {

constexpr std::size_t kPreCommit = 4096;   // body bytes held back to compute Content-Length
constexpr std::size_t kDirect = 16 * 1024;  // larger writes go out from the caller's memory
// Proxied bodies at least this large are moved in the kernel: below it, a
// pipe and the calls around it cost more than copying.
constexpr std::uint64_t kSpliceFrom = 256 * 1024;
// Pipe size asked for the kernel's copy: one splice then moves what a fast
// loopback sender has queued (the default pipe holds 64 KiB).
constexpr int kSplicePipeBytes = 1 << 20;

// The Date header changes once a second: each connection thread formats it
// that often at most. Kept in plain characters: MinGW destroys a thread's
// thread_local objects after it has freed their storage, so one with a
// destructor (a std::string) would free memory that is no longer its own.
std::string_view currentDate() {
    thread_local std::int64_t second = -1;
    thread_local char text[32];
    thread_local std::size_t length = 0;
    auto now = std::chrono::system_clock::now();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (s != second) {
        auto date = httpDate(now);  // always 29 characters
        length = std::min(date.size(), sizeof text);
        std::memcpy(text, date.data(), length);
        second = s;
    }
    return {text, length};
}

bool bodyAllowedFor(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

// Appends a header value; it must not smuggle line breaks into the response.
void appendHeaderValue(std::string& out, std::string_view v) {
    auto from = out.size();
    out += v;
    for (auto i = from; i < out.size(); ++i)
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

bool validHeaderName(std::string_view k) {
    if (k.empty()) return false;
    for (char c : k)
        if (c <= ' ' || c == ':' || c == 127) return false;
    return true;
}

}  // namespace

std::string_view reasonPhrase(int status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r == "<unknown-status>" ? std::string_view() : std::string_view(r.data(), r.size());
}

Writer::Writer(Conn& c, ContextPtr ctx, bool head, bool http10, bool clientClose)
    : c_(c), ctx_(std::move(ctx)), head_(head), http10_(http10), close_(clientClose), out_(c.outBuffer()) {
    out_.clear();
}

void Writer::writeHeader(int status) {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
    sent_ = hdr_;
    sent_.remove("Transfer-Encoding");
    auto cl = sent_.get("Content-Length");
    if (!cl.empty()) {
        if (cl.size() <= 18 && cl.find_first_not_of("0123456789") == std::string::npos)
            declared_ = std::stoll(cl);
        else
            sent_.remove("Content-Length");
    }
}

Status Writer::write(std::string_view data) {
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return fail(err_);
    if (data.empty()) return {};
    if (!bodyAllowedFor(status_)) return fail("http: request method or response status code does not allow body");
    if (declared_ >= 0 && written_ + static_cast<std::int64_t>(data.size()) > declared_)
        return fail("http: wrote more than the declared Content-Length");
    written_ += static_cast<std::int64_t>(data.size());
    if (!committed_) {
        if (pre_.size() + data.size() <= kPreCommit) {
            pre_.append(data);
            return {};
        }
        commit(false);
    }
    sendBody(data);
    if (failed_) return fail(err_);
    return {};
}

Status Writer::flush() {
    if (!wroteHeader_) writeHeader(200);
    if (!committed_) commit(false);
    sendOut();
    if (failed_) return fail(err_);
    return {};
}

Status Writer::sendFile(SeekableFile& file, std::uint64_t offset, std::uint64_t length) {
    if (length < kDirect || head_ || c_.wire().isTls()) return ResponseWriter::sendFile(file, offset, length);
    if (!wroteHeader_) writeHeader(200);
    if (failed_) return fail(err_);
    if (!bodyAllowedFor(status_)) return fail("http: request method or response status code does not allow body");
    const auto n = static_cast<std::int64_t>(length);
    if (declared_ >= 0 && written_ + n > declared_) return fail("http: wrote more than the declared Content-Length");
    written_ += n;
    if (!committed_) commit(false);
    if (chunked_) {
        char h[24];
        out_.append(h, chunkHeader(h, length));
    }
    sendOut();
    if (failed_) return fail(err_);
    error_code ec;
    c_.wire().sendFile(file, offset, length, ec);
    if (ec == asio::error::eof) {
        // The file shrank under us: the promised length cannot be kept,
        // so the connection ends with the response.
        failed_ = true;
        err_ = Error("unexpected EOF");
    } else if (ec) {
        writeFailed(ec);
    }
    if (failed_) return fail(err_);
    if (chunked_) out_ += "\r\n";
    return {};
}

BodyCopy Writer::copyBody(BodyReader& body) {
    auto* source = dynamic_cast<SpliceSource*>(&body);
    std::uint64_t left = 0;
    Wire* from = source ? source->spliceWire(left) : nullptr;
    if (!wroteHeader_) writeHeader(200);
    if (!from || left < kSpliceFrom || head_ || c_.wire().isTls() || !bodyAllowedFor(status_))
        return ResponseWriter::copyBody(body);
    auto splice = platform::openKernelSplice(kSplicePipeBytes);
    if (!splice) return ResponseWriter::copyBody(body);
    BodyCopy out;
    std::vector<char> buf(Wire::kBufSize);
    // Asked again each time: the body hands its wire back to the pool when it ends.
    while ((from = source->spliceWire(left)) && from->hasPending()) {
        auto n = body.read(buf.data(), buf.size());
        if (!n) {
            out.source = fail(n.error());
            return out;
        }
        if (auto st = write(std::string_view(buf.data(), *n)); !st) {
            out.sink = st;
            return out;
        }
        out.bytes += *n;
    }
    if (!from) {
        BodyCopy rest = ResponseWriter::copyBody(body);
        rest.bytes += out.bytes;
        return rest;
    }
    const auto n = static_cast<std::int64_t>(left);
    if (declared_ >= 0 && written_ + n > declared_) {
        out.sink = fail("http: wrote more than the declared Content-Length");
        return out;
    }
    if (!committed_) commit(false);
    if (chunked_) {
        char h[24];
        out_.append(h, chunkHeader(h, left));
    }
    sendOut();
    if (failed_) {
        out.sink = fail(err_);
        return out;
    }
    Spliced moved = from->spliceTo(c_.wire(), left, **splice);
    written_ += static_cast<std::int64_t>(moved.out);
    out.bytes += moved.out;
    out.source = source->spliced(moved.in, moved.inError);
    if (moved.outError) {
        writeFailed(moved.outError);
        out.sink = fail(err_);
    } else if (!out.source) {
        // The promised length cannot be kept: the connection ends with the response.
        failed_ = true;
        err_ = out.source.error();
    } else if (chunked_) {
        out_ += "\r\n";
        sendOut();
    }
    return out;
}

void Writer::finish(bool close) {
    if (!wroteHeader_) writeHeader(200);
    if (close) close_ = true;
    if (!committed_) commit(true);
    if (chunked_ && !failed_) out_ += "0\r\n\r\n";
    sendOut();
    complete_ = !failed_ && (declared_ < 0 || head_ || !bodyAllowedFor(status_) || written_ == declared_);
}

Status Writer::sendContinue() {
    if (committed_) return {};
    error_code ec;
    c_.wire().write("HTTP/1.1 100 Continue\r\n\r\n", ec);
    if (ec) {
        writeFailed(ec);
        return fail(err_);
    }
    return {};
}

void Writer::commit(bool final) {
    committed_ = true;
    bool allowed = bodyAllowedFor(status_);
    if (!allowed || declared_ >= 0) {
        // The length is the handler's to give.
    } else if (final) {
        if (!(head_ && written_ == 0)) sent_.set("Content-Length", std::to_string(written_));
    } else if (head_) {
        // No body follows; the length is unknown.
    } else if (http10_) {
        close_ = true;  // the body ends when the connection does
    } else {
        chunked_ = true;
        sent_.set("Transfer-Encoding", "chunked");
    }
    if (c_.serverClosing()) close_ = true;
    if (close_)
        sent_.set("Connection", "close");
    else if (http10_)
        sent_.set("Connection", "keep-alive");

    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status_);
    out_ += ' ';
    out_ += reasonPhrase(status_);
    out_ += "\r\n";
    for (const auto& [k, v] : sent_.all()) {
        if (!validHeaderName(k)) continue;
        out_ += k;
        out_ += ": ";
        appendHeaderValue(out_, v);
        out_ += "\r\n";
    }
    // Last, where setting it would have put it.
    if (!sent_.has("Date")) {
        out_ += "Date: ";
        out_ += currentDate();
        out_ += "\r\n";
    }
    out_ += "\r\n";
    if (!pre_.empty()) {
        std::string pre = std::move(pre_);
        sendBody(pre);
    }
}

void Writer::sendBody(std::string_view data) {
    if (failed_ || head_ || !bodyAllowedFor(status_) || data.empty()) return;
    char h[24];
    std::size_t hn = chunked_ ? chunkHeader(h, data.size()) : 0;
    if (data.size() >= kDirect) {
        std::vector<asio::const_buffer> bufs;
        if (!out_.empty()) bufs.emplace_back(out_.data(), out_.size());
        if (hn) bufs.emplace_back(h, hn);
        bufs.emplace_back(data.data(), data.size());
        if (chunked_) bufs.emplace_back("\r\n", 2);
        error_code ec;
        c_.wire().write(bufs, ec);
        out_.clear();
        if (ec) writeFailed(ec);
        return;
    }
    out_.append(h, hn);
    out_.append(data);
    if (chunked_) out_ += "\r\n";
    if (out_.size() >= kOutMax) sendOut();
}

void Writer::sendOut() {
    if (failed_ || out_.empty()) return;
    error_code ec;
    c_.wire().write(out_, ec);
    out_.clear();
    if (ec) writeFailed(ec);
}

void Writer::writeFailed(const error_code& ec) {
    failed_ = true;
    err_ = ctx_->done() ? ctx_->err() : Error("write: " + errorText(ec));
    ctx_->cancel();  // the client is gone; stop the handler's other waits too
}

}  // namespace wendaro::net::detail
