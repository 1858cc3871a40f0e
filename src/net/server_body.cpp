#include "net/server_body.h"

#include <algorithm>

#include "net/server_internal.h"
#include "net/server_writer.h"

namespace wendaro::net::detail {

Result<std::size_t> ServerBody::read(char* p, std::size_t n) {
    if (eof_ || n == 0) return 0;
    if (failed_) return fail(err_);
    if (ctx_->done()) return fail(ctx_->err());
    if (expect_ && !sent100_) {
        sent100_ = true;
        if (auto st = writer->sendContinue(); !st) return failWith(st.error());
    }
    if (chunked_) {
        auto r = dec_.read(c_.wire(), p, n);
        if (!r) return failWith(r.error());
        if (*r == 0) reachedEnd();
        return r;
    }
    error_code ec;
    std::size_t got = c_.wire().readSome(p, static_cast<std::size_t>(std::min<std::uint64_t>(n, left_)), ec);
    if (got == 0) return failWith(bodyError(ec));
    left_ -= got;
    if (left_ == 0) reachedEnd();
    return got;
}

std::unexpected<Error> ServerBody::failWith(Error e) {
    failed_ = true;
    err_ = ctx_->done() ? ctx_->err() : std::move(e);
    // Broken framing leaves the socket fit for a 400; any other failure
    // means the client is gone or stalled.
    if (!err_.is(ErrorKind::invalidInput)) ctx_->cancel();
    return fail(err_);
}

bool ServerBody::discardBuffered() {
    if (eof_) return true;
    if (failed_ || chunked_ || (expect_ && !sent100_)) return false;
    auto& buf = c_.wire().buffer();
    if (buf.size() < left_) return false;
    buf.consume(static_cast<std::size_t>(left_));
    left_ = 0;
    eof_ = true;
    return true;
}

void ServerBody::reachedEnd() {
    eof_ = true;
    if (watchAtEnd) c_.watch(ctx_);
}

}  // namespace wendaro::net::detail
