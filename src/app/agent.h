// The program's entry point: option parsing, then one-shot mode or the
// resident agent with its orderly start and shut-down.
#pragma once

#include <string>

#include "core/error.h"
#include "node/settings.h"
#include "platform/system.h"

namespace wendaro::app {

int main(int argc, char** argv);

// Performs one one-shot operation against the configured device or on the
// local clipboard, on system.
Status runCLI(const std::string& op, const std::string& src, const std::string& dst, const std::string& text,
              const node::Settings& cfg, platform::SystemPtr system);

}  // namespace wendaro::app
