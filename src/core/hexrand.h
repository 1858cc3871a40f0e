// Hexadecimal text, SHA-256 and the cryptographic random source (OpenSSL on
// both targets).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace wendaro {

// Lowercase hexadecimal, high nibble first.
std::string hexEncode(std::string_view bytes);
// The bytes of hexadecimal text in either case; none for an odd length or
// anything but hex digits.
std::optional<std::string> hexDecode(std::string_view hex);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t n);
    void update(std::string_view s) { update(s.data(), s.size()); }
    // The digest as 64 lowercase hex characters; the object is reset after it.
    std::string hexDigest();
private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view bytes);

// n bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);
// 32 random bytes as 64 lowercase hex characters.
std::string newToken();

}  // namespace wendaro
