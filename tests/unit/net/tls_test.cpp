// HTTPS: our server and client over loopback with certificates made by the
// test, trusted through SSL_CERT_FILE, and OpenSSL peers written here where
// a test needs to see what goes over the wire.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "net/net_test_util.h"
#include "net/serve_file.h"
#include "net/test_certs.h"
#include "test_support.h"

namespace wendaro::net {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::bodyOf;
using testing::CertOptions;
using testing::Issued;
using testing::TestCa;
using testing::TestServer;
namespace asio = boost::asio;

void saveFile(const std::string& path, const std::string& text) {
    std::ofstream f(fsPath(path), std::ios::binary);
    f << text;
}

std::string portText(std::uint16_t port) { return std::to_string(port); }

// The certificates of a test, as files: a trusted CA and one nobody trusts,
// and server certificates for the usual cases. The client trusts the first
// CA only: SSL_CERT_FILE names it and SSL_CERT_DIR an empty folder, set
// before any client of the test is made.
class TlsTest : public ::testing::Test {
protected:
    TlsTest()
        : ca_("Test Root"), stranger_("Stranger Root"),
          certFile_("SSL_CERT_FILE", dir_.file("trusted.pem").c_str()),
          certDir_("SSL_CERT_DIR", dir_.file("nothing").c_str()) {
        std::filesystem::create_directories(fsPath(dir_.file("nothing")));
        saveFile(dir_.file("trusted.pem"), ca_.certPem());
        saveFile(dir_.file("stranger.pem"), stranger_.certPem());
    }

    // Writes a certificate and key under name; returns the server context.
    std::shared_ptr<const TlsServerContext> serverContext(const std::string& name, const Issued& issued,
                                                          const std::string& chain = {}) {
        saveFile(dir_.file(name + ".crt"), issued.certPem + chain);
        saveFile(dir_.file(name + ".key"), issued.keyPem);
        auto ctx = TlsServerContext::load(dir_.file(name + ".crt"), dir_.file(name + ".key"));
        EXPECT_TRUE(ctx.has_value()) << (ctx ? "" : ctx.error().message());
        return ctx ? *ctx : nullptr;
    }
    Issued localhostCert(CertOptions opts = {}) const {
        opts.commonName = "localhost";
        if (opts.dnsNames.empty()) opts.dnsNames = {"localhost"};
        if (opts.ipAddresses.empty()) opts.ipAddresses = {"127.0.0.1"};
        return ca_.issue(opts);
    }
    ServerOptions tlsOptions(std::shared_ptr<const TlsServerContext> tls) const {
        ServerOptions opt;
        opt.tls = std::move(tls);
        return opt;
    }
    static std::string httpsUrl(const std::string& host, std::uint16_t port, const std::string& path = "/") {
        return "https://" + host + ":" + portText(port) + path;
    }

    wendaro::testing::TempDir dir_;
    TestCa ca_;
    TestCa stranger_;
    wendaro::testing::ScopedEnv certFile_;
    wendaro::testing::ScopedEnv certDir_;
};

Handler echoPath() {
    return [](Request& req, ResponseWriter& w) { writeText(w, 200, "path " + req.path); };
}

// ---------------------------------------------------------------- loading

TEST_F(TlsTest, LoadRefusesBadFiles) {
    auto good = localhostCert();
    auto other = localhostCert();
    saveFile(dir_.file("good.crt"), good.certPem);
    saveFile(dir_.file("good.key"), good.keyPem);
    saveFile(dir_.file("other.key"), other.keyPem);
    saveFile(dir_.file("junk.pem"), "not a PEM file\n");
    struct Case {
        std::string cert, key;
        ErrorKind kind;
        std::string want;  // the whole text; empty: not checked (the OS words it)
    } cases[] = {
        {dir_.file("missing.crt"), dir_.file("good.key"), ErrorKind::notFound, ""},
        {dir_.file("good.crt"), dir_.file("missing.key"), ErrorKind::notFound, ""},
        {dir_.file("junk.pem"), dir_.file("good.key"), ErrorKind::invalidInput,
         "tls: no certificate found in " + dir_.file("junk.pem")},
        {dir_.file("good.key"), dir_.file("good.key"), ErrorKind::invalidInput,
         "tls: no certificate found in " + dir_.file("good.key")},
        {dir_.file("good.crt"), dir_.file("junk.pem"), ErrorKind::invalidInput,
         "tls: no private key found in " + dir_.file("junk.pem")},
        {dir_.file("good.crt"), dir_.file("other.key"), ErrorKind::invalidInput,
         "tls: private key in " + dir_.file("other.key") + " does not match the certificate in " +
             dir_.file("good.crt")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert + " " + c.key);
        auto r = TlsServerContext::load(c.cert, c.key);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        if (!c.want.empty()) {
            EXPECT_EQ(r.error().message(), c.want);
        }
    }
    EXPECT_TRUE(TlsServerContext::load(dir_.file("good.crt"), dir_.file("good.key")).has_value());
}

// ---------------------------------------------------------------- verification

TEST_F(TlsTest, TrustedCertificateIsAcceptedByNameAndAddress) {
    std::atomic<int> seen{0};
    TestServer srv(
        [&](Request& req, ResponseWriter& w) {
            ++seen;
            writeText(w, 200, "hello " + req.method + " " + req.path + " host " + req.headers.get("Host"));
        },
        tlsOptions(serverContext("leaf", localhostCert())));
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 10s);
    for (std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto r = client.send(ctx, testing::makeRequest("GET", httpsUrl(host, srv.port(), "/a%20b")));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(bodyOf(*r), "hello GET /a b host " + host + ":" + portText(srv.port()));
    }
    EXPECT_EQ(seen.load(), 2);
}

TEST_F(TlsTest, ServerSendsItsIntermediateCertificates) {
    // The client knows the root only; the server's file carries the
    // intermediate after its own certificate.
    TestCa sub = ca_.intermediate("Test Intermediate");
    Issued leaf = sub.issue({.commonName = "localhost", .dnsNames = {"localhost"}});
    TestServer srv(echoPath(), tlsOptions(serverContext("chained", leaf, sub.certPem())));
    Client client;
    auto r = client.send(Context::withTimeout(Context::background(), 10s),
                         testing::makeRequest("GET", httpsUrl("localhost", srv.port(), "/x")));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(bodyOf(*r), "path /x");

    // Without the intermediate in its file, the chain cannot be built.
    TestServer bare(echoPath(), tlsOptions(serverContext("bare", leaf)));
    auto refused = client.send(Context::withTimeout(Context::background(), 10s),
                               testing::makeRequest("GET", httpsUrl("localhost", bare.port(), "/x")));
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error().message(),
                EndsWith(": x509: certificate verify failed: unable to get local issuer certificate"));
}

TEST_F(TlsTest, CertificatesThatDoNotVerifyAreRefused) {
    struct Case {
        const char* name;
        Issued cert;
        std::string host;
        std::string reason;
    } cases[] = {
        {"unknown CA", stranger_.issue({.commonName = "localhost", .dnsNames = {"localhost"}}), "localhost",
         "unable to get local issuer certificate"},
        {"wrong name", ca_.issue({.commonName = "wrong.test", .dnsNames = {"wrong.test"}, .ipAddresses = {"10.9.9.9"}}),
         "localhost", "hostname mismatch: the certificate is not valid for localhost"},
        {"common name only", ca_.issue({.commonName = "localhost"}), "localhost",
         "hostname mismatch: the certificate is not valid for localhost"},
        {"name without address", ca_.issue({.commonName = "localhost", .dnsNames = {"localhost"}}), "127.0.0.1",
         "IP address mismatch: the certificate is not valid for 127.0.0.1"},
        {"expired", localhostCert({.validFromDays = -30, .validToDays = -1}), "localhost",
         "certificate has expired"},
        {"not yet valid", localhostCert({.validFromDays = 2, .validToDays = 30}), "127.0.0.1",
         "certificate is not yet valid"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> served{0};
        TestServer srv(
            [&](Request&, ResponseWriter& w) {
                ++served;
                writeText(w, 200, "secret");
            },
            tlsOptions(serverContext("case", c.cert)));
        Client client;
        std::string url = httpsUrl(c.host, srv.port());
        auto start = Clock::now();
        auto r = client.send(Context::withTimeout(Context::background(), 10s), testing::makeRequest("GET", url));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Get \"" + url + "\": x509: certificate verify failed: " + c.reason);
        EXPECT_EQ(r.error().kind(), ErrorKind::peer);
        EXPECT_LT(Clock::now() - start, 3s);
        EXPECT_EQ(served.load(), 0);  // no request went out
    }
}

TEST_F(TlsTest, TrustStoreIsReadWhenTheClientFirstSpeaksTls) {
    TestServer srv(echoPath(), tlsOptions(serverContext("leaf", localhostCert())));
    std::string url = httpsUrl("localhost", srv.port(), "/t");
    auto ctx = Context::withTimeout(Context::background(), 10s);
    Client early;  // made before the trust changes, used after: reads it then
    {
        wendaro::testing::ScopedEnv other("SSL_CERT_FILE", dir_.file("stranger.pem").c_str());
        Client client;
        auto r = client.send(ctx, testing::makeRequest("GET", url));
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().message(), HasSubstr("unable to get local issuer certificate"));
        // Trusting the right CA afterwards changes nothing for this client.
        wendaro::testing::ScopedEnv right("SSL_CERT_FILE", dir_.file("trusted.pem").c_str());
        EXPECT_FALSE(client.send(ctx, testing::makeRequest("GET", url)).has_value());
    }
    auto r = early.send(ctx, testing::makeRequest("GET", url));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(bodyOf(*r), "path /t");
}

// ---------------------------------------------------------------- mismatched peers

TEST_F(TlsTest, PlainAndTlsNeverMix) {
    TestServer tlsSrv(echoPath(), tlsOptions(serverContext("leaf", localhostCert())));
    TestServer plainSrv(echoPath());
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 10s);

    // Each port first answers its own kind, leaving an idle connection in
    // the pool; the other scheme on the same host and port must not use it.
    auto tlsOk = client.send(ctx, testing::makeRequest("GET", httpsUrl("127.0.0.1", tlsSrv.port(), "/s")));
    ASSERT_TRUE(tlsOk.has_value()) << tlsOk.error().message();
    EXPECT_EQ(bodyOf(*tlsOk), "path /s");
    auto plainOk = client.send(ctx, testing::makeRequest("GET", plainSrv.url("/p")));
    ASSERT_TRUE(plainOk.has_value()) << plainOk.error().message();
    EXPECT_EQ(bodyOf(*plainOk), "path /p");

    // Plain HTTP to the TLS port: the server drops it without a word.
    auto start = Clock::now();
    std::string plainToTls = "http://127.0.0.1:" + portText(tlsSrv.port()) + "/";
    auto r1 = client.send(ctx, testing::makeRequest("GET", plainToTls));
    ASSERT_FALSE(r1.has_value());
    EXPECT_THAT(r1.error().message(), AnyOf("Get \"" + plainToTls + "\": EOF",
                                            "Get \"" + plainToTls + "\": connection reset by peer"));
    EXPECT_LT(Clock::now() - start, 3s);

    // TLS to the plain port: the server answers 400, which is no TLS.
    start = Clock::now();
    std::string tlsToPlain = httpsUrl("127.0.0.1", plainSrv.port());
    auto r2 = client.send(ctx, testing::makeRequest("GET", tlsToPlain));
    ASSERT_FALSE(r2.has_value());
    EXPECT_THAT(r2.error().message(), StartsWith("Get \"" + tlsToPlain + "\": tls: handshake failed: "));
    EXPECT_EQ(r2.error().kind(), ErrorKind::peer);
    EXPECT_LT(Clock::now() - start, 3s);

    // Both servers still serve their own kind.
    auto again = client.send(ctx, testing::makeRequest("GET", httpsUrl("127.0.0.1", tlsSrv.port(), "/again")));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(bodyOf(*again), "path /again");
}

// A listener that accepts connections and never says anything.
class SilentListener {
public:
    SilentListener() : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            while (!stop_) {
                asio::ip::tcp::socket s(io_);
                acc_.accept(s, ec);
                if (ec) break;
                std::lock_guard lk(mu_);
                held_.push_back(std::move(s));
            }
        });
    }
    ~SilentListener() {
        stop_ = true;
        boost::system::error_code ec;
        // Wakes the accept with a connection of our own.
        asio::ip::tcp::socket poke(io_);
        poke.connect(acc_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acc_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acc_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<asio::ip::tcp::socket> held_;
    std::thread thread_;
};

TEST_F(TlsTest, HandshakeIsBoundedByConnectTimeoutAndContext) {
    SilentListener silent;
    std::string url = httpsUrl("127.0.0.1", silent.port());

    Client client(ClientOptions{.connectTimeout = 300ms});
    auto start = Clock::now();
    auto r = client.send(Context::background(), testing::makeRequest("GET", url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": net/http: TLS handshake timeout");
    EXPECT_TRUE(r.error().is(ErrorKind::deadline));
    EXPECT_LT(Clock::now() - start, 2s);

    Client patient;
    start = Clock::now();
    r = patient.send(Context::withTimeout(Context::background(), 300ms), testing::makeRequest("GET", url));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Get \"" + url + "\": context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 2s);

    auto cancel = Context::withCancel(Context::background());
    auto pending = std::async(std::launch::async, [&] { return patient.send(cancel, testing::makeRequest("GET", url)); });
    std::this_thread::sleep_for(100ms);
    cancel->cancel();
    ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
    auto canceled = pending.get();
    ASSERT_FALSE(canceled.has_value());
    EXPECT_EQ(canceled.error().message(), "Get \"" + url + "\": context canceled");
}

TEST_F(TlsTest, ServerDropsAStalledHandshake) {
    ServerOptions opt = tlsOptions(serverContext("leaf", localhostCert()));
    opt.headerTimeout = 300ms;
    TestServer srv(echoPath(), opt);
    // The first bytes of a TLS record, then nothing.
    testing::RawConn raw(srv.port());
    raw.send(std::string("\x16\x03\x01\x00", 4));
    auto start = Clock::now();
    bool closed = false;
    auto got = raw.readToClose(3s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");  // quietly
    EXPECT_LT(Clock::now() - start, 2s);
}

// ---------------------------------------------------------------- connections and bodies

TEST_F(TlsTest, KeepAliveReusesTheTlsConnection) {
    TestServer srv([](Request& req, ResponseWriter& w) { writeText(w, 200, req.remoteAddr); },
                   tlsOptions(serverContext("leaf", localhostCert())));
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 10s);
    std::string first;
    for (int i = 0; i < 4; ++i) {
        auto r = client.send(ctx, testing::makeRequest(i % 2 ? "POST" : "GET", httpsUrl("localhost", srv.port()),
                                                       std::string(i * 1000, 'b')));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        std::string from = bodyOf(*r);
        if (i == 0) first = from;
        EXPECT_EQ(from, first) << "request " << i << " came on a new connection";
    }
    EXPECT_FALSE(first.empty());
}

// Byte i of the test bodies.
char patternAt(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

// Served files take the kernel's sendfile on plain TCP; over TLS the bytes
// must go through the TLS layer instead, whole ranges included.
TEST_F(TlsTest, ServedFilesArriveThroughTls) {
    std::string data(3u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = patternAt(i);
    saveFile(dir_.file("served.bin"), data);
    TestServer srv([&](Request& req, ResponseWriter& w) { serveFile(req, w, dir_.file("served.bin")); },
                   tlsOptions(serverContext("leaf", localhostCert())));
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 20s);
    struct Case {
        std::string range;
        std::string want;
    } cases[] = {
        {"", data},
        {"bytes=1048576-", data.substr(1u << 20)},
        {"bytes=100-2200000", data.substr(100, 2200001 - 100)},
    };
    for (const auto& c : cases) {
        ClientRequest rq;
        rq.url = httpsUrl("localhost", srv.port(), "/served.bin");
        if (!c.range.empty()) rq.headers.set("Range", c.range);
        auto r = client.send(ctx, std::move(rq));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->status, c.range.empty() ? 200 : 206) << c.range;
        EXPECT_TRUE(bodyOf(*r) == c.want) << "range '" << c.range << "' arrived changed";
    }
}

TEST_F(TlsTest, LargeBodiesStreamBothWays) {
    constexpr std::uint64_t kSize = 48ull << 20;
    TestServer srv(
        [&](Request& req, ResponseWriter& w) {
            if (req.method == "POST") {
                // Checks the upload as it arrives.
                std::vector<char> buf(1 << 20);
                std::uint64_t pos = 0, wrong = 0;
                for (;;) {
                    auto n = req.body->read(buf.data(), buf.size());
                    if (!n) return writeText(w, 500, n.error().message());
                    if (*n == 0) break;
                    for (std::size_t i = 0; i < *n; ++i) wrong += buf[i] != patternAt(pos + i);
                    pos += *n;
                }
                return writeText(w, 200, std::to_string(pos) + " bytes, " + std::to_string(wrong) + " wrong");
            }
            w.header().set("Content-Length", std::to_string(kSize));
            std::vector<char> buf(256 * 1024);
            for (std::uint64_t pos = 0; pos < kSize; pos += buf.size()) {
                for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = patternAt(pos + i);
                if (!w.write(std::string_view(buf.data(), buf.size()))) return;
            }
        },
        tlsOptions(serverContext("leaf", localhostCert())));
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 60s);

    ClientRequest up = testing::makeRequest("POST", httpsUrl("localhost", srv.port(), "/up"));
    std::uint64_t sent = 0;
    up.stream = [&](char* p, std::size_t n) -> Result<std::size_t> {
        // Odd sizes, so that records and chunks do not line up.
        n = static_cast<std::size_t>(std::min<std::uint64_t>({n, 100'003, kSize - sent}));
        for (std::size_t i = 0; i < n; ++i) p[i] = patternAt(sent + i);
        sent += n;
        return n;
    };
    auto r = client.send(ctx, std::move(up));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(bodyOf(*r), std::to_string(kSize) + " bytes, 0 wrong");

    auto down = client.send(ctx, testing::makeRequest("GET", httpsUrl("localhost", srv.port(), "/down")));
    ASSERT_TRUE(down.has_value()) << down.error().message();
    EXPECT_EQ(down->contentLength, static_cast<std::int64_t>(kSize));
    std::vector<char> buf(1 << 20);
    std::uint64_t pos = 0, wrong = 0;
    for (;;) {
        auto n = down->body->read(buf.data(), buf.size());
        ASSERT_TRUE(n.has_value()) << n.error().message();
        if (*n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) wrong += buf[i] != patternAt(pos + i);
        pos += *n;
    }
    EXPECT_EQ(pos, kSize);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(TlsTest, DeadlineEndsAStalledTlsBody) {
    TestServer srv(
        [](Request& req, ResponseWriter& w) {
            w.header().set("Content-Length", "100");
            (void)w.write("partial");
            (void)w.flush();
            req.ctx->wait();
        },
        tlsOptions(serverContext("leaf", localhostCert())));
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 500ms);
    auto r = client.send(ctx, testing::makeRequest("GET", httpsUrl("localhost", srv.port())));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto start = Clock::now();
    auto body = r->body->readAll(1000);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), "context deadline exceeded");
    EXPECT_LT(Clock::now() - start, 2s);
}

// ---------------------------------------------------------------- OpenSSL peers of our own

struct SslFree {
    void operator()(SSL* s) const noexcept { SSL_free(s); }
};
struct SslCtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};

// A one-connection-at-a-time HTTPS server written straight on OpenSSL: it
// records the SNI name each client sent and answers with it.
class SniServer {
public:
    SniServer(const std::string& certFile, const std::string& keyFile)
        : ctx_(SSL_CTX_new(TLS_server_method())), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM);
        thread_ = std::thread([this] { serve(); });
    }
    ~SniServer() {
        stop_ = true;
        boost::system::error_code ec;
        asio::ip::tcp::socket poke(io_);
        poke.connect(acc_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acc_.local_endpoint().port(); }

private:
    void serve() {
        while (!stop_) {
            asio::ip::tcp::socket s(io_);
            boost::system::error_code ec;
            acc_.accept(s, ec);
            if (ec || stop_) return;
            std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
            SSL_set_fd(ssl.get(), static_cast<int>(s.native_handle()));
            if (SSL_accept(ssl.get()) != 1) {
                ERR_clear_error();
                continue;
            }
            const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
            std::string body = sni ? std::string("sni=") + sni : "no sni";
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &c, 1) == 1) head += c;
            std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
            SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
            ERR_clear_error();
        }
    }

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acc_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(TlsTest, ServerNameIsSentForNamesOnly) {
    auto leaf = localhostCert();
    saveFile(dir_.file("sni.crt"), leaf.certPem);
    saveFile(dir_.file("sni.key"), leaf.keyPem);
    SniServer srv(dir_.file("sni.crt"), dir_.file("sni.key"));
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 10s);
    struct Case {
        std::string host, want;
    } cases[] = {{"localhost", "sni=localhost"}, {"127.0.0.1", "no sni"}};
    for (const auto& c : cases) {
        auto r = client.send(ctx, testing::makeRequest("GET", httpsUrl(c.host, srv.port())));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(bodyOf(*r), c.want);
    }
}

// ---------------------------------------------------------------- handshakes and sessions

const char* groupName(SSL* ssl) { return SSL_get_negotiated_group(ssl) == NID_X25519 ? "X25519" : "other"; }

// An OpenSSL server that keeps connections alive and answers each request
// with what its connection's handshake was: "conn=N resumed|new GROUP".
// Session tickets are issued at the handshake and, with lateTickets, once
// more after every response, so that a client finds ticket records waiting
// on a connection it has put aside.
class TicketServer {
public:
    TicketServer(const std::string& certFile, const std::string& keyFile, int maxVersion, bool lateTickets)
        : ctx_(SSL_CTX_new(TLS_server_method())), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          lateTickets_(lateTickets) {
        SSL_CTX_use_certificate_chain_file(ctx_.get(), certFile.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_.get(), keyFile.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_set_max_proto_version(ctx_.get(), maxVersion);
        // Our client leaves without an alert, which is no error that would
        // spoil the session.
        SSL_CTX_set_options(ctx_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
        thread_ = std::thread([this] { serve(); });
    }
    ~TicketServer() {
        stop_ = true;
        boost::system::error_code ec;
        asio::ip::tcp::socket poke(io_);
        poke.connect(acc_.local_endpoint(), ec);
        thread_.join();
    }
    std::uint16_t port() const { return acc_.local_endpoint().port(); }

private:
    void serve() {
        for (int conn = 1; !stop_; ++conn) {
            asio::ip::tcp::socket s(io_);
            boost::system::error_code ec;
            acc_.accept(s, ec);
            if (ec || stop_) return;
            std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx_.get()));
            SSL_set_fd(ssl.get(), static_cast<int>(s.native_handle()));
            if (SSL_accept(ssl.get()) != 1) {
                ERR_clear_error();
                continue;
            }
            std::string body = "conn=" + std::to_string(conn) + (SSL_session_reused(ssl.get()) ? " resumed " : " new ") +
                               groupName(ssl.get());
            for (;;) {
                std::string head;
                char c;
                while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &c, 1) == 1) head += c;
                if (head.find("\r\n\r\n") == std::string::npos) break;
                bool close = head.find("Connection: close") != std::string::npos;
                std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                    (close ? "Connection: close\r\n" : "") + "\r\n" + body;
                SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
                if (close) break;
                if (lateTickets_ && SSL_version(ssl.get()) == TLS1_3_VERSION) {
                    SSL_new_session_ticket(ssl.get());
                    SSL_do_handshake(ssl.get());
                }
            }
            ERR_clear_error();
        }
    }

    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acc_;
    bool lateTickets_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The client keeps the session a server issued, per host and port, and
// offers it on its next connection there; the key exchange is X25519.
TEST_F(TlsTest, ClientResumesSessionsPerServer) {
    auto leaf = localhostCert();
    saveFile(dir_.file("t.crt"), leaf.certPem);
    saveFile(dir_.file("t.key"), leaf.keyPem);
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        TicketServer srv(dir_.file("t.crt"), dir_.file("t.key"), version, false);
        Client client;
        auto ctx = Context::withTimeout(Context::background(), 10s);
        auto fetch = [&](Client& c, const std::string& host) {
            auto req = testing::makeRequest("GET", httpsUrl(host, srv.port()));
            req.headers.set("Connection", "close");
            auto r = c.send(ctx, std::move(req));
            EXPECT_TRUE(r.has_value()) << r.error().message();
            return r ? bodyOf(*r) : std::string();
        };
        EXPECT_EQ(fetch(client, "localhost"), "conn=1 new X25519");
        EXPECT_EQ(fetch(client, "localhost"), "conn=2 resumed X25519");
        EXPECT_EQ(fetch(client, "localhost"), "conn=3 resumed X25519");
        // Another name for the same server is another peer.
        EXPECT_EQ(fetch(client, "127.0.0.1"), "conn=4 new X25519");
        EXPECT_EQ(fetch(client, "127.0.0.1"), "conn=5 resumed X25519");
        // Sessions belong to the client that made them.
        Client other;
        EXPECT_EQ(fetch(other, "localhost"), "conn=6 new X25519");
    }
}

// Ticket records that arrive while a connection waits in the pool are no
// reply out of step: the connection is reused, and the ticket resumes the
// next new connection.
TEST_F(TlsTest, TicketsArrivingOnAnIdleConnectionKeepItReusable) {
    auto leaf = localhostCert();
    saveFile(dir_.file("t.crt"), leaf.certPem);
    saveFile(dir_.file("t.key"), leaf.keyPem);
    TicketServer srv(dir_.file("t.crt"), dir_.file("t.key"), TLS1_3_VERSION, true);
    Client client;
    auto ctx = Context::withTimeout(Context::background(), 10s);
    for (int i = 0; i < 3; ++i) {
        auto r = client.send(ctx, testing::makeRequest("GET", httpsUrl("localhost", srv.port())));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(bodyOf(*r), "conn=1 new X25519") << "request " << i;
        std::this_thread::sleep_for(50ms);  // the late ticket is waiting
    }
    auto last = testing::makeRequest("GET", httpsUrl("localhost", srv.port()));
    last.headers.set("Connection", "close");
    auto r = client.send(ctx, std::move(last));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(bodyOf(*r), "conn=1 new X25519");
    auto fresh = client.send(ctx, testing::makeRequest("GET", httpsUrl("localhost", srv.port())));
    ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
    EXPECT_EQ(bodyOf(*fresh), "conn=2 resumed X25519");
}

// Our server takes X25519 and issues tickets that resume; a session from
// another server is not resumed.
TEST_F(TlsTest, ServerPrefersX25519AndResumesSessions) {
    auto tls = serverContext("leaf", localhostCert());
    TestServer srv(echoPath(), tlsOptions(tls));
    TestServer other(echoPath(), tlsOptions(serverContext("other", localhostCert())));
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
        std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_max_proto_version(ctx.get(), version);
        SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);  // our server leaves without an alert
        // OpenSSL's configured default may put P-384 first; the client's
        // first group is the one it sends a key share for, which the server
        // takes.
        ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384"), 1);
        ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), dir_.file("trusted.pem").c_str(), nullptr), 1);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        // One exchange on a new connection: whether it resumed, its group and
        // the session it ends with.
        auto exchange = [&](std::uint16_t port, SSL_SESSION* offer, std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)>& out) {
            testing::RawConn raw(port);
            std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), static_cast<int>(raw.socket().native_handle()));
            if (offer) SSL_set_session(ssl.get(), offer);
            EXPECT_EQ(SSL_connect(ssl.get()), 1);
            std::string req = "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
            SSL_write(ssl.get(), req.data(), static_cast<int>(req.size()));
            std::string reply;
            char buf[4096];
            for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
            EXPECT_THAT(reply, EndsWith("path /x"));
            std::string what = std::string(SSL_session_reused(ssl.get()) ? "resumed " : "new ") + groupName(ssl.get());
            out.reset(SSL_get1_session(ssl.get()));
            SSL_shutdown(ssl.get());  // a connection freed without it spoils its session
            ERR_clear_error();
            return what;
        };
        std::unique_ptr<SSL_SESSION, void (*)(SSL_SESSION*)> first(nullptr, SSL_SESSION_free), next(nullptr, SSL_SESSION_free);
        EXPECT_EQ(exchange(srv.port(), nullptr, first), "new X25519");
        ASSERT_TRUE(first && SSL_SESSION_is_resumable(first.get()));
        EXPECT_EQ(exchange(srv.port(), first.get(), next), "resumed X25519");
        EXPECT_EQ(exchange(other.port(), first.get(), next), "new X25519");
    }
}

// A client that leaves while its request is served sends a close_notify
// alert first, so bytes are waiting on the socket: the server must still
// take it for the client leaving, as it takes a plain client's hang-up.
// TLS 1.2 shows the alert's record type; TLS 1.3 hides it, and the client's
// hang-up after it tells instead. WSAPoll reports the alert's bytes as
// readable and nothing more for the hang-up behind them, so on Windows a
// TLS 1.3 client that leaves is noticed at the handler's next write; only
// the hub serves TLS, and it runs on Linux.
TEST_F(TlsTest, ClientLeavingWithAnAlertCancelsTheRequest) {
    struct Case {
        const char* name;
        int version;
        bool hangUp;
    } cases[] = {{"TLS 1.2, alert only", TLS1_2_VERSION, false}, {"TLS 1.3, alert and hang-up", TLS1_3_VERSION, true}};
    auto tls = serverContext("leaf", localhostCert());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#ifdef _WIN32
        if (c.version == TLS1_3_VERSION) continue;
#endif
        std::promise<bool> cancelled;
        TestServer srv([&](Request& req, ResponseWriter&) { cancelled.set_value(!req.ctx->sleepFor(5s)); },
                       tlsOptions(tls));
        std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx.get(), c.version);
        SSL_CTX_set_max_proto_version(ctx.get(), c.version);
        testing::RawConn raw(srv.port());
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), static_cast<int>(raw.socket().native_handle()));
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ASSERT_EQ(SSL_write(ssl.get(), req.data(), static_cast<int>(req.size())), static_cast<int>(req.size()));
        std::this_thread::sleep_for(50ms);  // the handler is running
        SSL_shutdown(ssl.get());
        if (c.hangUp) raw.socket().shutdown(asio::socket_base::shutdown_send);
        auto f = cancelled.get_future();
        ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
        EXPECT_TRUE(f.get());
        ERR_clear_error();
    }
}

// Between requests a TLS connection waits parked, without a thread. What
// arrives then may be no request: a key update leaves the connection
// waiting for its next request (parked: with one thread in all, another
// connection is served meanwhile), which is served; a close_notify alert
// ends it at once rather than at the idle time-out.
TEST_F(TlsTest, ParkedConnectionsTellRecordsFromRequests) {
#ifdef _WIN32
    GTEST_SKIP() << "key updates need TLS 1.3";
#endif
    struct Case {
        const char* name;
        bool closeNotify;  // else a key update, then the next request
    } cases[] = {{"key update", false}, {"close_notify", true}};
    auto tls = serverContext("leaf", localhostCert());
    auto opt = tlsOptions(tls);
    opt.idleTimeout = 5s;
    opt.maxThreads = 1;
    TestServer srv([](Request&, ResponseWriter& w) { writeText(w, 200, "ok"); }, opt);
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto exchange = [&](SSL* ssl) {
        if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) != static_cast<int>(req.size()))
            return std::string("(write failed)");
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\nok") == std::string::npos) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RawConn raw(srv.port());
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
        SSL_set_fd(ssl.get(), static_cast<int>(raw.socket().native_handle()));
        ASSERT_EQ(SSL_connect(ssl.get()), 1);
        EXPECT_THAT(exchange(ssl.get()), StartsWith("HTTP/1.1 200 OK"));
        std::this_thread::sleep_for(100ms);  // parked now
        if (c.closeNotify) {
            auto start = Clock::now();
            SSL_shutdown(ssl.get());
            char b;
            EXPECT_LE(SSL_read(ssl.get(), &b, 1), 0);  // the server's end
            EXPECT_LT(Clock::now() - start, 2s);
        } else {
            ASSERT_EQ(SSL_key_update(ssl.get(), SSL_KEY_UPDATE_NOT_REQUESTED), 1);
            ASSERT_EQ(SSL_do_handshake(ssl.get()), 1);  // sends the key update alone
            std::this_thread::sleep_for(100ms);      // taken while parked
            auto start = Clock::now();
            testing::RawConn otherRaw(srv.port());
            std::unique_ptr<SSL, SslFree> other(SSL_new(ctx.get()));
            SSL_set_fd(other.get(), static_cast<int>(otherRaw.socket().native_handle()));
            ASSERT_EQ(SSL_connect(other.get()), 1);
            EXPECT_THAT(exchange(other.get()), StartsWith("HTTP/1.1 200 OK"));
            EXPECT_LT(Clock::now() - start, 2s) << "the one thread was held by the parked connection";
            EXPECT_THAT(exchange(ssl.get()), StartsWith("HTTP/1.1 200 OK"));
        }
        ERR_clear_error();
    }
}

// ---------------------------------------------------------------- curl

TEST_F(TlsTest, CurlVerifiesOurServer) {
    SKIP_WITHOUT_TOOLS();
    TestServer srv(
        [](Request& req, ResponseWriter& w) {
            if (req.query("stream") == "1") {
                // No length: chunked for HTTP/1.1, until the close for 1.0.
                (void)w.write("streamed ");
                (void)w.flush();
                (void)w.write("body");
                return;
            }
            writeText(w, 200, "curl " + req.method + " " + req.headers.get("Content-Length"));
        },
        tlsOptions(serverContext("leaf", localhostCert())));
    std::string base = httpsUrl("localhost", srv.port());
    std::string curl = "curl -sS --max-time 10 --cacert '" + dir_.file("trusted.pem") + "' ";
    EXPECT_EQ(testing::run(curl + "'" + base + "' 2>&1"), "curl GET ");
    EXPECT_EQ(testing::run(curl + "-d hello '" + base + "' 2>&1"), "curl POST 5");
    EXPECT_EQ(testing::run(curl + "'" + base + "?stream=1' 2>&1"), "streamed body");
    EXPECT_EQ(testing::run(curl + "--http1.0 '" + base + "?stream=1' 2>&1"), "streamed body");
    // Keep-alive: two URLs in one curl run share one TLS connection.
    auto twice = testing::run(curl + "-v '" + base + "' '" + base + "' 2>&1");
    EXPECT_THAT(twice, HasSubstr("Re-using existing connection"));
    // A CA curl does not know: it refuses, as our client does.
    std::string stranger = "curl -sS --max-time 10 --cacert '" + dir_.file("stranger.pem") + "' ";
    EXPECT_THAT(testing::run(stranger + "'" + base + "' 2>&1; echo \" exit=$?\""), EndsWith(" exit=60\n"));
}

}  // namespace
}  // namespace wendaro::net
