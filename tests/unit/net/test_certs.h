// Certificates for the TLS tests, made with OpenSSL when the test runs: a
// certification authority and the certificates it signs, as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wendaro::net::testing {

struct KeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A certificate with its key.
struct Issued {
    std::string certPem;
    std::string keyPem;
};

struct CertOptions {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    long validFromDays = -1;  // relative to now
    long validToDays = 30;
    bool ca = false;
};

class TestCa {
public:
    explicit TestCa(const std::string& name) : key_(newKey()) {
        CertOptions opts{.commonName = name, .validToDays = 365, .ca = true};
        cert_ = makeCert(opts, key_.get(), nullptr, key_.get());
    }

    // A certificate signed by this CA; an intermediate CA when opts.ca.
    Issued issue(const CertOptions& opts) const {
        KeyPtr key = newKey();
        CertPtr cert = makeCert(opts, key.get(), cert_.get(), key_.get());
        return {certPem(cert.get()), keyPem(key.get())};
    }
    // A CA signed by this one, which signs in turn.
    TestCa intermediate(const std::string& name) const {
        TestCa sub(newKey());
        CertOptions opts{.commonName = name, .validToDays = 365, .ca = true};
        sub.cert_ = makeCert(opts, sub.key_.get(), cert_.get(), key_.get());
        return sub;
    }
    std::string certPem() const { return certPem(cert_.get()); }

private:
    explicit TestCa(KeyPtr key) : key_(std::move(key)) {}

    static KeyPtr newKey() {
        KeyPtr k(EVP_EC_gen("P-256"));
        if (!k) throw std::runtime_error("EC key generation failed");
        return k;
    }

    static void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
        if (!ext) throw std::runtime_error("bad extension " + value);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }

    static CertPtr makeCert(const CertOptions& opts, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
        static std::atomic<std::uint64_t> serial{1000};
        CertPtr x(X509_new());
        X509_set_version(x.get(), 2);
        ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x.get()), opts.validFromDays * 86400L);
        X509_gmtime_adj(X509_getm_notAfter(x.get()), opts.validToDays * 86400L);
        X509_set_pubkey(x.get(), key);
        X509_NAME* name = X509_get_subject_name(x.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(opts.commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
        X509* signer = issuer ? issuer : x.get();
        addExt(x.get(), signer, NID_subject_key_identifier, "hash");
        if (issuer) addExt(x.get(), signer, NID_authority_key_identifier, "keyid:always");
        if (opts.ca) {
            addExt(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
            addExt(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            addExt(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
            addExt(x.get(), signer, NID_key_usage, "critical,digitalSignature");
            addExt(x.get(), signer, NID_ext_key_usage, "serverAuth");
        }
        std::string san;
        for (const auto& d : opts.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + d;
        for (const auto& ip : opts.ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
        if (!san.empty()) addExt(x.get(), signer, NID_subject_alt_name, san);
        if (X509_sign(x.get(), issuerKey, EVP_sha256()) == 0) throw std::runtime_error("signing failed");
        return x;
    }

    template <class Write>
    static std::string pem(Write write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
    static std::string certPem(X509* x) {
        return pem([x](BIO* b) { PEM_write_bio_X509(b, x); });
    }
    static std::string keyPem(EVP_PKEY* k) {
        return pem([k](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
    }

    KeyPtr key_;
    CertPtr cert_;
};

}  // namespace wendaro::net::testing
