// Helpers shared by the fuzz targets: a body reader over memory that hands
// out bytes in the sizes the test chooses, and a check that aborts with a
// message, so that a broken invariant is reported like a crash.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http.h"

namespace wendaro::fuzz {

[[noreturn]] inline void die(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(cond, detail)                   \
    do {                                           \
        if (!(cond)) ::wendaro::fuzz::die(#cond, detail); \
    } while (0)

// A body that returns at most `step(i)` bytes on its i-th read: one size for
// all reads (0 = as much as asked), or sizes cycling 1, 2, ..., cycle so that
// every split point is met.
class MemoryBody final : public net::BodyReader {
public:
    MemoryBody(std::string_view data, std::size_t fixed, std::size_t cycle = 0)
        : data_(data), fixed_(fixed), cycle_(cycle) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t limit = cycle_ ? 1 + reads_++ % cycle_ : fixed_;
        std::size_t k = std::min({n, data_.size() - pos_, limit ? limit : n});
        std::copy_n(data_.data() + pos_, k, buf);
        pos_ += k;
        return k;
    }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
    std::size_t fixed_;
    std::size_t cycle_;
    std::size_t reads_ = 0;
};

}  // namespace wendaro::fuzz
