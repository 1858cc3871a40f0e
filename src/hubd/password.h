// Salted slow password hashes (scrypt). The stored text carries its own
// parameters, "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>", so that they
// can be raised later without breaking the hashes already stored.
#pragma once

#include <chrono>
#include <semaphore>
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

// The machine's cores, at least 1.
unsigned DefaultHashSlots();

// Bounds how many hashes run at once. Each holds its memory (32 MiB with the
// default parameters) and a core until it is done, so running more at once
// than there are cores finishes none sooner and only multiplies the memory
// that a burst of requests can take. Thread-safe.
class HashSlots {
public:
    explicit HashSlots(unsigned slots = DefaultHashSlots());

    // Runs fn (returning a Result) once a slot is free; fails with deadline
    // when none frees within wait.
    template <class F>
    auto run(std::chrono::milliseconds wait, F&& fn) -> decltype(fn()) {
        if (!free_.try_acquire_for(wait)) return fail(ErrorKind::deadline, "no free hashing slot");
        struct Release {
            std::counting_semaphore<>& s;
            ~Release() { s.release(); }
        } release{free_};
        return fn();
    }

private:
    std::counting_semaphore<> free_;
};

}  // namespace wendaro::hubd
