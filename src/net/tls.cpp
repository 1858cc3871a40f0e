// The OpenSSL contexts of the HTTPS server and client.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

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
// peers send the alert).
CtxPtr newContext(const SSL_METHOD* method) {
    CtxPtr ctx(SSL_CTX_new(method));
    if (!ctx) return ctx;
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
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
    // No session tickets: nothing is resumed, and a client never finds
    // ticket records waiting on a connection it is about to reuse.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_num_tickets(ctx.get(), 0);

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

Result<std::shared_ptr<const TlsClientContext>> TlsClientContext::create() {
    ERR_clear_error();
    CtxPtr ctx = newContext(TLS_client_method());
    if (!ctx) return fail("tls: " + takeReason("cannot create a context"));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (auto st = loadTrustStore(ctx.get()); !st) return fail(st.error());
    return std::shared_ptr<const TlsClientContext>(new TlsClientContext(ctx.release()));
}

TlsClientContext::~TlsClientContext() { SSL_CTX_free(ctx_); }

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
