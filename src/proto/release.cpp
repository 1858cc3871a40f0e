#include "proto/release.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <memory>

#include "core/strings.h"
#include "core/timefmt.h"

namespace wendaro::proto {

json::Value toJSON(const ReleaseFile& v) { return json::writeRecord(v); }
json::Value toJSON(const ReleaseDesktop& v) { return json::writeRecord(v); }
json::Value toJSON(const LatestRelease& v) { return json::writeRecord(v); }
Status fromJSON(const json::Value& j, ReleaseFile& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, ReleaseDesktop& v) { return json::readRecord(j, v); }
Status fromJSON(const json::Value& j, LatestRelease& v) { return json::readRecord(j, v); }

// ------------------------------------------------------------ paths

bool IsCleanRelativePath(std::string_view path) {
    if (path.empty() || path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    const auto segments = split(path, '/');
    return std::none_of(segments.begin(), segments.end(),
                        [](const std::string& seg) { return seg.empty() || seg == "." || seg == ".."; });
}

std::optional<std::string> CleanReleasePath(std::string_view path) {
    std::string trimmed = trimSpace(path);
    if (!IsCleanRelativePath(trimmed)) return std::nullopt;
    return trimmed;
}

bool IsPublishablePath(std::string_view path) { return CleanReleasePath(path) == path && validUTF8(path); }

std::string EscapeReleasePath(std::string_view path) {
    static constexpr std::string_view keep = "-_.~$&+=:@/";
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           keep.find(static_cast<char>(c)) != std::string_view::npos;
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string ReleaseFileURL(std::string_view relPath) {
    return std::string(kReleaseFilesPrefix) + EscapeReleasePath(relPath);
}

bool IsProtectedUpdateFile(std::string_view relPath) {
    std::string_view p = relPath;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
    const std::string base = toLowerASCII(p);
    return std::find(kProtectedUpdateFiles.begin(), kProtectedUpdateFiles.end(), base) != kProtectedUpdateFiles.end();
}

// ------------------------------------------------------------ signature

namespace {

constexpr std::string_view kSigningPrefix = "velkaro-release-v1\n";
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureSize = 64;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

nlohmann::json sorted(const json::Value& v) {
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [k, item] : v.items()) out[k] = sorted(item);
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& item : v) out.push_back(sorted(item));
        return out;
    }
    return nlohmann::json::parse(v.dump());
}

Result<Pkey> readPrivate(std::string_view pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail(ErrorKind::invalidInput, "发布私钥格式无效");
    return key;
}

Result<std::string> rawPublic(EVP_PKEY* key) {
    std::string raw(kPublicKeySize, '\0');
    std::size_t n = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 ||
        n != kPublicKeySize)
        return fail(ErrorKind::other, "读取发布公钥失败");
    return json::base64Encode(raw);
}

}  // namespace

std::string ReleaseSigningBytes(const json::Value& desktop) {
    json::Value body = desktop;
    if (body.is_object()) body.erase(std::string(kSignatureKey));
    return std::string(kSigningPrefix) + sorted(body).dump();
}

Result<ReleaseKey> GenerateReleaseKey() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) return fail(ErrorKind::other, "生成发布密钥失败");
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(ErrorKind::other, "生成发布密钥失败");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    ReleaseKey out;
    out.privatePem.assign(data, static_cast<std::size_t>(len));
    auto pub = rawPublic(key.get());
    if (!pub) return fail(pub.error());
    out.publicKey = std::move(*pub);
    return out;
}

Result<std::string> ReleasePublicKey(std::string_view privatePem) {
    auto key = readPrivate(privatePem);
    if (!key) return fail(key.error());
    return rawPublic(key->get());
}

Result<std::string> SignRelease(std::string_view privatePem, const json::Value& desktop) {
    auto key = readPrivate(privatePem);
    if (!key) return fail(key.error());
    std::string msg = ReleaseSigningBytes(desktop);
    std::string sig(kSignatureSize, '\0');
    std::size_t n = sig.size();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1 ||
        n != kSignatureSize)
        return fail(ErrorKind::other, "签名更新清单失败");
    return json::base64Encode(sig);
}

Status SignReleaseAt(std::string_view privatePem, json::Value& desktop, std::chrono::system_clock::time_point at) {
    if (!desktop.is_object()) return fail(ErrorKind::invalidInput, "更新清单不是 JSON 对象");
    json::Value stamped = desktop;
    stamped[std::string(kSignedAtKey)] = unixMillis(at);
    auto sig = SignRelease(privatePem, stamped);
    if (!sig) return fail(sig.error());
    stamped[std::string(kSignatureKey)] = std::move(*sig);
    desktop = std::move(stamped);
    return {};
}

Status VerifyRelease(std::string_view publicKey, const json::Value& desktop) {
    auto raw = json::base64Decode(publicKey);
    if (!raw || raw->size() != kPublicKeySize) return fail(ErrorKind::invalidInput, "发布公钥格式无效");
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(raw->data()), raw->size()));
    if (!key) return fail(ErrorKind::invalidInput, "发布公钥格式无效");
    auto it = desktop.is_object() ? desktop.find(std::string(kSignatureKey)) : desktop.end();
    if (it == desktop.end() || !it->is_string() || it->get<std::string>().empty())
        return fail(ErrorKind::invalidInput, "更新清单未签名");
    auto sig = json::base64Decode(it->get<std::string>());
    if (!sig || sig->size() != kSignatureSize) return fail(ErrorKind::invalidInput, "更新清单签名无效");
    std::string msg = ReleaseSigningBytes(desktop);
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1)
        return fail(ErrorKind::invalidInput, "更新清单签名无效");
    return {};
}

}  // namespace wendaro::proto
