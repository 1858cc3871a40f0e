// Salted slow password hashes (scrypt). The stored text carries its own
// parameters, "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>", so that they
// can be raised later without breaking the hashes already stored.
#pragma once

#include <string>

#include "core/error.h"

namespace wendaro::hubd {

struct ScryptParams {
    int log2N = 15;  // N = 32768: 32 MiB and about 0.1 s per hash here
    int r = 8;
    int p = 1;
};

Result<std::string> HashPassword(const std::string& password, ScryptParams params = {});
// True when password matches; false for a wrong password. A stored text that
// is not a hash of this form (or asks for absurd parameters) is an error.
Result<bool> VerifyPassword(const std::string& password, const std::string& stored);

}  // namespace wendaro::hubd
