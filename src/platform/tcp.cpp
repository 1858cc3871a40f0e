#include "platform/tcp.h"

#include "platform/dial_steps.h"
#include "platform/lookup_within.h"

namespace wendaro::platform {

Result<TcpSocket> dialTcp(const ContextPtr& ctx, const std::string& host, int port, Clock::duration timeout) {
    auto deadline = Clock::now() + timeout;
    const auto ctxDeadline = ctx->deadline();
    if (ctxDeadline && *ctxDeadline < deadline) deadline = *ctxDeadline;
    // When the deadline was the Context's, the Context's own error, even if
    // its timer is a moment behind.
    auto timedOut = [&](const std::string& what) {
        if (deadline == ctxDeadline) ctx->wait();
        if (ctx->done()) return fail(ctx->err());
        return fail(ErrorKind::deadline, what + ": i/o timeout");
    };
    if (ctx->done()) return fail(ctx->err());
    // An address literal needs no resolver; a name may wait on one, so it is
    // looked up where the deadline and the Context can cut the wait short.
    auto found = dial::resolve(host, port, true);
    if (!found) {
        auto named = lookupWithin([=] { return dial::resolve(host, port, false); }, deadline, ctx);
        if (!named) return timedOut("dial tcp: lookup " + host);
        found = std::move(*named);
        if (!found) return fail(found.error().wrap("dial tcp"));
    }
    if (found->empty()) return fail(ErrorKind::notFound, "dial tcp: lookup " + host + ": no such host");
    Error last;
    for (const auto& a : *found) {
        auto s = dial::connect(a, deadline, ctx);
        if (s) return s;
        if (ctx->done()) return fail(ctx->err());
        const std::string where = "dial tcp " + dial::addressText(a);
        if (s.error().is(ErrorKind::deadline)) return timedOut(where);
        last = s.error().wrap(where);
    }
    return fail(last);
}

std::string goErrorWords(std::string m) {
    if (m.size() > 1 && m[0] >= 'A' && m[0] <= 'Z' && m[1] >= 'a' && m[1] <= 'z') m[0] = static_cast<char>(m[0] + 32);
    while (!m.empty() && (m.back() == '.' || m.back() == '\n' || m.back() == '\r')) m.pop_back();
    return m;
}

std::string joinHostPort(const std::string& host, int port) {
    std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return out + ":" + std::to_string(port);
}

}  // namespace wendaro::platform
