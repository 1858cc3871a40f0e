// The OpenSSL contexts of the HTTPS server and client.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "core/files.h"
#include "net/tls_detail.h"
#include "platform/trust_store.h"

namespace wendaro::net {

namespace {

struct BioFree {
    void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(SSL_CTX* c) const noexcept { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
struct SessionFree {
    void operator()(SSL_SESSION* s) const noexcept { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

// The reason of the oldest error OpenSSL queued on this thread, and a clean
// queue afterwards.
std::string takeReason(const char* otherwise) {
    unsigned long code = ERR_peek_error();
    std::string r = code != 0 ? detail::tlsReason(code) : otherwise;
    ERR_clear_error();
    return r;
}

// Settings both sides share: TLS 1.2 at least, no renegotiation, and a peer
// that closes without a close_notify alert reads as the end of the stream
// (HTTP's own framing tells a cut message from a whole one, and few HTTP
// peers send the alert). X25519 comes first among the key exchange groups:
// it costs a fraction of the NIST curves, and the client's first key share
// is then one the server takes without asking for another.
CtxPtr newContext(const SSL_METHOD* method) {
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1) return nullptr;
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Read whole records (and what follows them) in one call.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 64 * 1024);
    return ctx;
}

// The authorities the system trusts: OpenSSL's default file and folder, or
// a copy of each root of the system's store (Windows) plus SSL_CERT_FILE and
// SSL_CERT_DIR, as platform::systemTrust names them. A certificate OpenSSL
// cannot read, or one already added, is skipped.
Status loadTrustStore(SSL_CTX* ctx) {
    auto trust = platform::systemTrust();
    if (!trust) return fail(trust.error());
    if (trust->opensslDefaults && SSL_CTX_set_default_verify_paths(ctx) != 1)
        return fail(ErrorKind::io, "tls: load the system trust store: " + takeReason("failed"));
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& der : trust->roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
        if (x) X509_STORE_add_cert(store, x.get());
    }
    if (!trust->file.empty()) X509_STORE_load_file(store, trust->file.c_str());
    if (!trust->folder.empty()) X509_STORE_load_path(store, trust->folder.c_str());
    ERR_clear_error();
    return {};
}

}  // namespace

// ---------------------------------------------------------------- server

TlsServerContext::Impl::~Impl() { SSL_CTX_free(ctx); }

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

Result<std::shared_ptr<const TlsServerContext>> TlsServerContext::load(const std::string& certFile,
                                                                        const std::string& keyFile) {
    ERR_clear_error();
    auto certs = readFile(certFile);
    if (!certs) return fail(certs.error());
    auto keyText = readFile(keyFile);
    if (!keyText) return fail(keyText.error());
    // The key is a secret: its copy is wiped whatever happens below.
    struct Wipe {
        std::string& s;
        ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
    } wipe{*keyText};

    CtxPtr ctx = newContext(TLS_server_method());
    if (!ctx) return fail("tls: " + takeReason("cannot create a context"));
    // Sessions resume through tickets sealed with keys OpenSSL makes for
    // this context and keeps in memory; the server stores no session. One
    // ticket per connection: a client keeps one per server.
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx.get(), 1);

    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(certs->data(), static_cast<int>(certs->size())));
    std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!leaf) {
        ERR_clear_error();
        return fail(ErrorKind::invalidInput, "tls: no certificate found in " + certFile);
    }
    if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1)
        return fail(ErrorKind::invalidInput, "tls: certificate in " + certFile + ": " + takeReason("unusable"));
    // The rest of the file is the chain up to (not necessarily including) the root.
    while (std::unique_ptr<X509, X509Free> extra{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        if (SSL_CTX_add0_chain_cert(ctx.get(), extra.get()) != 1)
            return fail(ErrorKind::invalidInput, "tls: chain in " + certFile + ": " + takeReason("unusable"));
        (void)extra.release();  // owned by the context now
    }
    ERR_clear_error();  // the end of the PEM data reads as an error

    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key) {
        ERR_clear_error();
        return fail(ErrorKind::invalidInput, "tls: no private key found in " + keyFile);
    }
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
        ERR_clear_error();
        return fail(ErrorKind::invalidInput,
                    "tls: private key in " + keyFile + " does not match the certificate in " + certFile);
    }
    auto impl = std::make_unique<Impl>();
    impl->ctx = ctx.release();
    return std::shared_ptr<const TlsServerContext>(new TlsServerContext(std::move(impl)));
}

namespace detail {

// ---------------------------------------------------------------- client

// The last session each server issued, to offer on the next connection there.
struct TlsClientContext::Sessions {
    // A client talks to a handful of servers; the cap bounds one that dials many.
    static constexpr std::size_t kMaxPeers = 256;
    std::mutex mu;
    std::map<std::string, SessionPtr> byPeer;

    void save(const std::string& peer, SessionPtr session) {
        std::lock_guard lk(mu);
        if (byPeer.size() >= kMaxPeers && !byPeer.contains(peer)) byPeer.erase(byPeer.begin());
        byPeer[peer] = std::move(session);
    }
};

namespace {

// The peer a connection's sessions are saved for: a copy of its
// "host:port", freed with the connection.
int peerIndex() {
    static const int index =
        SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
            delete static_cast<std::string*>(p);
        });
    return index;
}

// OpenSSL hands over each session the server issues (in TLS 1.3 as tickets
// after the handshake, read along with the first response).
int onNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* peer = static_cast<const std::string*>(SSL_get_ex_data(ssl, peerIndex()));
    auto* sessions = static_cast<TlsClientContext::Sessions*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!peer || !sessions || SSL_SESSION_is_resumable(session) != 1) return 0;
    sessions->save(*peer, SessionPtr(session));
    return 1;  // the session is ours now
}

}  // namespace

TlsClientContext::TlsClientContext(SSL_CTX* ctx, std::unique_ptr<Sessions> sessions)
    : ctx_(ctx), sessions_(std::move(sessions)) {
    SSL_CTX_set_app_data(ctx_, sessions_.get());
}

Result<std::shared_ptr<const TlsClientContext>> TlsClientContext::create() {
    ERR_clear_error();
    CtxPtr ctx = newContext(TLS_client_method());
    if (!ctx) return fail("tls: " + takeReason("cannot create a context"));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (auto st = loadTrustStore(ctx.get()); !st) return fail(st.error());
    // Sessions are kept by peer in Sessions, not in OpenSSL's own cache,
    // which knows no host names.
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx.get(), onNewSession);
    return std::shared_ptr<const TlsClientContext>(
        new TlsClientContext(ctx.release(), std::make_unique<Sessions>()));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

void TlsClientContext::resumeFor(SSL* ssl, const std::string& peer) const {
    auto saved = std::make_unique<std::string>(peer);
    if (SSL_set_ex_data(ssl, peerIndex(), saved.get()) != 1) {
        ERR_clear_error();
        return;  // the peer's sessions are not saved: the next handshake is a full one
    }
    (void)saved.release();  // freed with ssl
    std::lock_guard lk(sessions_->mu);
    auto it = sessions_->byPeer.find(peer);
    // A session the server no longer takes just costs a full handshake.
    if (it != sessions_->byPeer.end()) SSL_set_session(ssl, it->second.get());
    ERR_clear_error();
}

// ---------------------------------------------------------------- errors

std::string tlsReason(unsigned long code) {
    const char* r = ERR_reason_error_string(code);
    if (r) return r;
    return "error " + std::to_string(ERR_GET_REASON(code));
}

namespace {

class TlsCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int v) const override { return "tls: " + tlsReason(static_cast<unsigned long>(v)); }
};

}  // namespace

const boost::system::error_category& tlsCategory() {
    static const TlsCategory category;
    return category;
}

std::string verifyFailure(const SSL* ssl, const std::string& host) {
    long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    std::string text = std::string("x509: certificate verify failed: ") + X509_verify_cert_error_string(result);
    if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
        text += ": the certificate is not valid for " + host;
    return text;
}

}  // namespace detail
}  // namespace wendaro::net
