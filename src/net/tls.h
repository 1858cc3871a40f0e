// TLS for the HTTP server and client (OpenSSL). The client always verifies
// the server's certificate chain and host name against the system's trust
// store: on Linux OpenSSL's default paths (SSL_CERT_FILE and SSL_CERT_DIR
// override them the standard way), on Windows the system ROOT store loaded
// into OpenSSL. There is no switch to turn verification off.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace wendaro::net {

// A server certificate chain and its private key, loaded once and shared by
// every connection of a server.
class TlsServerContext {
public:
    // PEM files: the certificate chain (leaf first) and the key. A missing
    // file, a bad PEM or a key that does not match the certificate fails.
    static Result<std::shared_ptr<const TlsServerContext>> load(const std::string& certFile,
                                                                const std::string& keyFile);
    ~TlsServerContext();
    struct Impl;
    const Impl& impl() const { return *impl_; }
private:
    explicit TlsServerContext(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace wendaro::net
