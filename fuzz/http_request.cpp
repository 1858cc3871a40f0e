// The HTTP server's request reading: header parsing, the request target,
// Content-Length and chunked bodies, Expect: 100-continue, keep-alive with
// several requests on one connection. Each input is what one client sends on
// one loopback connection to a real server before it stops sending; the
// exchange must end (the server answers or closes) and every answer must be
// an HTTP/1.1 response.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "net/http.h"

using namespace wendaro;

namespace {

void echo(net::Request& req, net::ResponseWriter& w) {
    auto body = req.body->readAll(64 << 10);
    if (!body) return net::writeText(w, 400, body.error().message());
    std::string head = req.method + " " + req.path + " q=" + req.query("q") + "\n";
    for (const auto& [k, v] : req.headers.all()) head += k + ": " + v + "\n";
    if (req.hasQuery("len")) w.header().set("Content-Length", std::to_string(head.size() + body->size()));
    (void)w.write(head);
    if (req.hasQuery("flush")) (void)w.flush();
    (void)w.write(*body);
}

// Reads only part of the body, so the server drains or drops the rest.
void partial(net::Request& req, net::ResponseWriter& w) {
    char buf[7];
    (void)req.body->read(buf, sizeof buf);
    net::writeText(w, 202, "partial\n");
}

struct Harness {
    net::Server server{router(), net::ServerOptions{.headerTimeout = std::chrono::seconds(5),
                                                    .maxHeaderBytes = 16 << 10,
                                                    .ioTimeout = std::chrono::seconds(5)}};
    std::uint16_t port = 0;

    static net::Handler router() {
        static net::Router r;
        r.handle("/", echo);
        r.handle("/a/b", echo);
        r.handle("/partial", partial);
        return r.handler();
    }

    Harness() {
        auto l = net::Listener::listen("127.0.0.1:0");
        if (!l) fuzz::die("listen", l.error().message());
        port = l->port();
        std::thread([this, l = std::move(*l)]() mutable { (void)server.serve(std::move(l)); }).detach();
    }
};

// One exchange: send everything, stop sending, read until the server closes.
std::string exchange(std::uint16_t port, std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fuzz::die("socket", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // libFuzzer's timer signal may interrupt the connect, which then goes
        // on by itself: wait for its outcome.
        if (errno != EINTR) fuzz::die("connect", std::strerror(errno));
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            fuzz::die("connect", std::strerror(err ? err : errno));
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the server closed early, as it may on a bad request
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) fuzz::die("the server neither answered nor closed", reply);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    // A reset instead of TIME_WAIT: millions of connections would use up the ports.
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness* harness = new Harness;  // lives for the whole run; the server never stops
    std::string reply = exchange(harness->port, {reinterpret_cast<const char*>(data), size});
    FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1.1 "), reply.substr(0, 200));
    return 0;
}
