#include "core/error.h"

#include <cstring>

namespace wendaro {

Error errnoError(int err) { return Error(std::generic_category().message(err)); }

Error errnoError(std::string_view prefix, int err) { return errnoError(err).wrap(prefix); }

Error fromErrorCode(const std::error_code& ec) { return Error(ec.message()); }

}  // namespace wendaro
