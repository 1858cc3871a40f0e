#include "hubd/release_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <filesystem>
#include <memory>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "proto/release.h"

namespace wendaro::hubd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kSecretFileLimit = 4 << 10;
// The sealed form: a version byte, the nonce, the ciphertext, the tag.
constexpr char kSealVersion = 1;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// Bound into the tag, so that a sealed key cannot pass for another key's.
constexpr std::string_view kSealContext = "wendaro-hub release key\n";

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> parseSecret(const std::string& file, std::string_view text) {
    auto raw = hexDecode(trimSpace(text));
    if (!raw || raw->size() != kSecretBytes)
        return fail(ErrorKind::invalidInput, file + ": not a release secret (64 hexadecimal digits)");
    return std::move(*raw);
}

// Runs one AES-256-GCM pass (seal or open) with the key, nonce and the
// associated data bound to publicKey.
Result<CipherCtx> gcm(bool seal, std::string_view secret, std::string_view nonce, std::string_view publicKey) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    auto init = seal ? &EVP_EncryptInit_ex : &EVP_DecryptInit_ex;
    auto update = seal ? &EVP_EncryptUpdate : &EVP_DecryptUpdate;
    int n = 0;
    std::string aad = std::string(kSealContext) + std::string(publicKey);
    if (!ctx || secret.size() != kSecretBytes || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, bytes(secret), bytes(nonce)) != 1 ||
        update(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) != 1)
        return fail(ErrorKind::other, "release key: cipher setup failed");
    return ctx;
}

}  // namespace

std::string DefaultReleaseSecretFile(const std::string& dataDir) { return joinPath(dataDir, "release_secret"); }

Result<std::string> ReadReleaseSecret(const std::string& file) {
    std::error_code ec;
    auto size = fs::file_size(fsPath(file), ec);
    if (ec) return fail(pathError("read release secret", file, ec));
    if (size > kSecretFileLimit) return fail(ErrorKind::invalidInput, file + ": not a release secret (too large)");
    auto text = readFile(file);
    if (!text) return fail(text.error());
    return parseSecret(file, *text);
}

Result<std::string> EnsureReleaseSecret(const std::string& file) {
    std::error_code ec;
    if (fs::exists(fsPath(file), ec)) return ReadReleaseSecret(file);
    auto secret = randomBytes(kSecretBytes);
    if (!secret) return fail(secret.error());
    auto suffix = randomBytes(6);
    if (!suffix) return fail(suffix.error());
    std::string tmp = file + ".tmp-" + hexEncode(*suffix);
    auto out = OutFile::open(tmp, OutFile::Mode::exclusive, true);
    if (!out) return fail(out.error());
    Status written = out->write(hexEncode(*secret) + "\n");
    if (Status closed = out->close(); written && !closed) written = closed;
    // A hard link appears whole and, unlike a rename, never replaces a
    // secret made meanwhile by another run: that one is then read instead.
    if (written) fs::create_hard_link(fsPath(tmp), fsPath(file), ec);
    std::error_code ignored;
    fs::remove(fsPath(tmp), ignored);
    if (!written) return fail(written.error());
    if (ec == std::errc::file_exists) return ReadReleaseSecret(file);
    if (ec) return fail(pathError("link", file, ec));
    return std::move(*secret);
}

Result<std::string> SealReleaseKey(std::string_view secret, std::string_view pem, std::string_view publicKey) {
    auto nonce = randomBytes(kNonceBytes);
    if (!nonce) return fail(nonce.error());
    auto ctx = gcm(true, secret, *nonce, publicKey);
    if (!ctx) return fail(ctx.error());
    std::string out(1 + kNonceBytes + pem.size() + kTagBytes, '\0');
    out[0] = kSealVersion;
    out.replace(1, kNonceBytes, *nonce);
    int n = 0, last = 0;
    unsigned char* body = bytes(out) + 1 + kNonceBytes;
    if (EVP_EncryptUpdate(ctx->get(), body, &n, bytes(pem), static_cast<int>(pem.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx->get(), body + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + pem.size()) != 1)
        return fail(ErrorKind::other, "release key: sealing failed");
    return out;
}

Result<std::string> OpenReleaseKey(std::string_view secret, std::string_view sealed, std::string_view publicKey) {
    if (sealed.size() < 1 + kNonceBytes + kTagBytes || sealed[0] != kSealVersion)
        return fail(ErrorKind::invalidInput, "release key: not a sealed key");
    auto ctx = gcm(false, secret, sealed.substr(1, kNonceBytes), publicKey);
    if (!ctx) return fail(ctx.error());
    std::string_view body = sealed.substr(1 + kNonceBytes, sealed.size() - 1 - kNonceBytes - kTagBytes);
    std::string tag(sealed.substr(sealed.size() - kTagBytes));
    std::string pem(body.size(), '\0');
    int n = 0, last = 0;
    bool opened = EVP_DecryptUpdate(ctx->get(), bytes(pem), &n, bytes(body), static_cast<int>(body.size())) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), bytes(tag)) == 1 &&
                  EVP_DecryptFinal_ex(ctx->get(), bytes(pem) + n, &last) == 1;
    if (!opened) {
        OPENSSL_cleanse(pem.data(), pem.size());
        return fail(ErrorKind::invalidInput,
                    "release key: the release secret does not open the stored key (another store's secret?)");
    }
    return pem;
}

Result<std::string> StoreReleaseKey(Store& store, const std::string& pem, const std::string& secretFile,
                                    std::int64_t nowMs) {
    auto pub = proto::ReleasePublicKey(pem);
    if (!pub) return fail(pub.error());
    auto secret = EnsureReleaseSecret(secretFile);
    if (!secret) return fail(secret.error());
    auto sealed = SealReleaseKey(*secret, pem, *pub);
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!sealed) return fail(sealed.error());
    if (auto st = store.AddReleaseKey(StoredReleaseKey{*pub, std::move(*sealed), nowMs}); !st) return fail(st.error());
    return pub;
}

Result<std::string> CreateReleaseKey(Store& store, const std::string& secretFile, const std::string& where,
                                     std::int64_t nowMs) {
    auto existing = [&]() -> Result<std::string> {
        std::string text = "release key already exists, not replaced: " + where;
        if (auto held = store.ReleaseKey(); held && *held) text += " (public key " + (*held)->publicKey + ")";
        return fail(ErrorKind::exists, text);
    };
    auto held = store.ReleaseKey();
    if (!held) return fail(held.error());
    if (*held) return existing();
    auto key = proto::GenerateReleaseKey();
    if (!key) return fail(key.error());
    auto pub = StoreReleaseKey(store, key->privatePem, secretFile, nowMs);
    OPENSSL_cleanse(key->privatePem.data(), key->privatePem.size());
    // Another run may have stored its key in between: that one stays.
    if (!pub && pub.error().is(ErrorKind::exists)) return existing();
    return pub;
}

Result<std::optional<std::string>> LoadReleaseKey(Store& store, const std::string& secretFile) {
    auto held = store.ReleaseKey();
    if (!held) return fail(held.error());
    if (!*held) return std::optional<std::string>();
    auto secret = ReadReleaseSecret(secretFile);
    if (!secret) return fail(secret.error());
    auto pem = OpenReleaseKey(*secret, (*held)->sealedPem, (*held)->publicKey);
    OPENSSL_cleanse(secret->data(), secret->size());
    if (!pem) return fail(pem.error());
    return std::optional<std::string>(std::move(*pem));
}

}  // namespace wendaro::hubd
