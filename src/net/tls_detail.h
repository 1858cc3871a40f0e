// Private to net/: the OpenSSL contexts behind HTTPS and the texts of TLS
// failures. The Wire (http_wire.h) runs the connections over them.
#pragma once

#include <openssl/ssl.h>

#include <boost/system/error_code.hpp>
#include <memory>
#include <string>

#include "core/error.h"
#include "net/tls.h"

namespace wendaro::net {

struct TlsServerContext::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl();
};

namespace detail {

// The client's side of HTTPS: TLS 1.2 or later, the peer's certificate chain
// always verified against the system's trust store, read when the context
// is made (so SSL_CERT_FILE and SSL_CERT_DIR set before then take effect).
// The trust settings are immutable once made; the sessions to resume are
// kept per peer under their own lock. Shared by every connection of a
// Client.
class TlsClientContext {
public:
    static Result<std::shared_ptr<const TlsClientContext>> create();
    ~TlsClientContext();
    SSL_CTX* get() const { return ctx_; }
    // Offers ssl the session saved for peer ("host:port"), if any, and has
    // the sessions the server issues on ssl saved for peer. A session comes
    // only from a handshake whose certificate was verified for that host,
    // and the trust store never changes, so resuming it skips nothing.
    void resumeFor(SSL* ssl, const std::string& peer) const;
    TlsClientContext(const TlsClientContext&) = delete;
    TlsClientContext& operator=(const TlsClientContext&) = delete;
    struct Sessions;
private:
    TlsClientContext(SSL_CTX* ctx, std::unique_ptr<Sessions> sessions);
    SSL_CTX* ctx_;
    std::unique_ptr<Sessions> sessions_;
};

// Error codes for failures OpenSSL reports on an established connection
// (a bad record, an alert from the peer); the value is the packed OpenSSL
// error, the message "tls: " and its reason.
const boost::system::error_category& tlsCategory();

// The reason text of a packed OpenSSL error ("wrong version number").
std::string tlsReason(unsigned long code);

// Why a certificate was refused, from the verification result of a failed
// client handshake: "x509: certificate verify failed: hostname mismatch ...".
// Empty when verification was not what failed.
std::string verifyFailure(const SSL* ssl, const std::string& host);

}  // namespace detail
}  // namespace wendaro::net
