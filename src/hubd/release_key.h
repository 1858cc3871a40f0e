// The release signing key, kept in the store so that every hub of one store
// signs with it. A private key in a database table would be a secret stored
// in the clear (in every dump and backup of the database), so the store
// holds it sealed: AES-256-GCM under the release secret, 32 random bytes in a
// file of their own that every hub of the store is given (-release-secret,
// by default DIR/release_secret) and that never enters the database. The
// public half stays readable, for the key route. Whoever loses the secret
// loses the key: its agents then need a new key set by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "hubd/store.h"

namespace wendaro::hubd {

// DIR/release_secret.
std::string DefaultReleaseSecretFile(const std::string& dataDir);

// The secret in file, which holds it as 64 hexadecimal digits (and maybe an
// end of line); notFound when there is no such file, invalidInput when it
// holds anything else.
Result<std::string> ReadReleaseSecret(const std::string& file);
// The same, creating the file (owner-only, with new random bytes) when it is
// missing. Of several runs creating it at once one file wins, and every one
// reads that.
Result<std::string> EnsureReleaseSecret(const std::string& file);

// The PEM text sealed under the secret, bound to its public key, and opened
// again; opening fails with invalidInput for another secret or altered bytes.
Result<std::string> SealReleaseKey(std::string_view secret, std::string_view pem, std::string_view publicKey);
Result<std::string> OpenReleaseKey(std::string_view secret, std::string_view sealed, std::string_view publicKey);

// Puts a private key (PKCS#8 PEM) into the store, sealed under the secret of
// secretFile, which is made when missing. exists when the store holds a key
// already, which stays; returns the public key.
Result<std::string> StoreReleaseKey(Store& store, const std::string& pem, const std::string& secretFile,
                                    std::int64_t nowMs);
// Creates the signing key in the store and returns its public key (base64).
// The key is made once: when the store holds one, that fails with exists,
// naming `where` (the store as the operator knows it) and its public key.
Result<std::string> CreateReleaseKey(Store& store, const std::string& secretFile, const std::string& where,
                                     std::int64_t nowMs);
// The private key's PEM text from the store, opened with the secret of
// secretFile; none when the store holds no key.
Result<std::optional<std::string>> LoadReleaseKey(Store& store, const std::string& secretFile);

}  // namespace wendaro::hubd
