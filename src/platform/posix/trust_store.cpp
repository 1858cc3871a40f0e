#include "platform/trust_store.h"

namespace wendaro::platform {

Result<TrustSources> systemTrust() { return TrustSources{.opensslDefaults = true}; }

}  // namespace wendaro::platform
