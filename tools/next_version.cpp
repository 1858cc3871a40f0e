// The version a later release reports, for the self-update test.
#include "core/version.h"

namespace wendaro {

const char* AppVersion() { return "1.0.2"; }
std::int64_t AppBuild() { return 3; }

}  // namespace wendaro
