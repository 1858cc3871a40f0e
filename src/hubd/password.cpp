#include "hubd/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/hexrand.h"
#include "core/strings.h"

namespace wendaro::hubd {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
// Verification refuses parameters beyond these, so a damaged or planted
// record cannot make one login take minutes or gigabytes.
constexpr int kMaxLog2N = 20;
constexpr int kMaxR = 16;
constexpr int kMaxP = 4;

Result<std::string> scrypt(const std::string& password, const std::string& salt, const ScryptParams& p,
                           std::size_t outLen) {
    std::string out(outLen, '\0');
    std::uint64_t n = std::uint64_t{1} << p.log2N;
    // scrypt needs 128 * N * r bytes for its main buffer plus a little more.
    std::uint64_t maxMem = 128 * n * static_cast<std::uint64_t>(p.r) * 2 + (1 << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, static_cast<std::uint64_t>(p.r), static_cast<std::uint64_t>(p.p), maxMem,
                       reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
        return fail("scrypt failed");
    return out;
}

bool parseInt(std::string_view s, int lo, int hi, int& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size() && out >= lo && out <= hi;
}

}  // namespace

Result<std::string> HashPassword(const std::string& password, ScryptParams params) {
    auto salt = randomBytes(kSaltBytes);
    if (!salt) return fail(salt.error());
    auto hash = scrypt(password, *salt, params, kHashBytes);
    if (!hash) return fail(hash.error());
    return "scrypt$" + std::to_string(params.log2N) + "$" + std::to_string(params.r) + "$" +
           std::to_string(params.p) + "$" + hexEncode(*salt) + "$" + hexEncode(*hash);
}

Result<bool> VerifyPassword(const std::string& password, const std::string& stored) {
    auto parts = split(stored, '$');
    ScryptParams p;
    if (parts.size() != 6 || parts[0] != "scrypt" || !parseInt(parts[1], 1, kMaxLog2N, p.log2N) ||
        !parseInt(parts[2], 1, kMaxR, p.r) || !parseInt(parts[3], 1, kMaxP, p.p))
        return fail(ErrorKind::invalidInput, "unrecognised password hash");
    auto salt = hexDecode(parts[4]);
    auto want = hexDecode(parts[5]);
    if (!salt || !want || salt->empty() || want->empty())
        return fail(ErrorKind::invalidInput, "unrecognised password hash");
    auto got = scrypt(password, *salt, p, want->size());
    if (!got) return fail(got.error());
    return CRYPTO_memcmp(got->data(), want->data(), want->size()) == 0;
}

unsigned DefaultHashSlots() { return std::max(1u, std::thread::hardware_concurrency()); }

HashSlots::HashSlots(unsigned slots) : free_(static_cast<std::ptrdiff_t>(std::max(1u, slots))) {}

}  // namespace wendaro::hubd
