#include "core/error.h"

namespace wendaro {

ErrorKind kindOfSystemError(int code) { return kindOfWin32(static_cast<std::uint32_t>(code)); }

}  // namespace wendaro
