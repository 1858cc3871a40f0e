// Where the system keeps the certificate authorities it trusts, for the
// HTTPS client's OpenSSL context (net/tls.cpp loads what this names).
// Implementations: posix/trust_store.cpp and win32/trust_store.cpp.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace wendaro::platform {

struct TrustSources {
    // OpenSSL's own default file and folder hold the system's authorities
    // (and SSL_CERT_FILE and SSL_CERT_DIR override them, as OpenSSL reads
    // them itself).
    bool opensslDefaults = false;
    // Otherwise: the system store's root certificates, DER-encoded, and a
    // file and a folder of PEM certificates to add ("" for none).
    std::vector<std::string> roots;
    std::string file;
    std::string folder;
};

// Reads the system's trust settings; fails of the kind io when its store
// cannot be opened.
Result<TrustSources> systemTrust();

}  // namespace wendaro::platform
