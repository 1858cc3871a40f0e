#include "platform/trust_store.h"

#include <windows.h>
// After windows.h, whose names it builds on.
#include <wincrypt.h>

#include <memory>

#include "platform/win32/wide.h"

namespace wendaro::platform {

namespace {

std::string environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring w(n, L'\0');
    w.resize(GetEnvironmentVariableW(name, w.data(), n));
    return win32::Narrow(w);
}

struct CloseStore {
    void operator()(HCERTSTORE s) const { CertCloseStore(s, 0); }
};

}  // namespace

// Windows keeps its trusted roots in the system ROOT store. SSL_CERT_FILE
// and SSL_CERT_DIR add to them as they do elsewhere; OpenSSL's built-in
// default paths are not used, because on Windows they name folders any user
// could create.
Result<TrustSources> systemTrust() {
    std::unique_ptr<void, CloseStore> store(CertOpenSystemStoreW(0, L"ROOT"));
    if (!store) return fail(ErrorKind::io, "tls: open the system ROOT store: error " + std::to_string(GetLastError()));
    TrustSources trust;
    const CERT_CONTEXT* c = nullptr;
    while ((c = CertEnumCertificatesInStore(store.get(), c)) != nullptr)
        trust.roots.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
    trust.file = environment(L"SSL_CERT_FILE");
    trust.folder = environment(L"SSL_CERT_DIR");
    return trust;
}

}  // namespace wendaro::platform
