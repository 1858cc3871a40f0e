#include "app/agent.h"
#include "core/strings.h"

namespace wendaro::app {

Status runCLI(const std::string& op, const std::string&, const std::string&, const std::string&,
              const fileConfig&) {
    if (op == "push" || op == "pull" || op == "clip-get" || op == "clip-set" || op == "health")
        return fail("operation " + quoteGo(op) + " is not available in this build yet");
    return fail("unknown op " + quoteGo(op));
}

}  // namespace wendaro::app
