#include "core/version.h"

namespace wendaro {

const char* AppVersion() { return "1.0.1"; }
std::int64_t AppBuild() { return 2; }

}  // namespace wendaro
