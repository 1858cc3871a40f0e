// The program's version, as the console shows it and the updater compares
// it with published releases. Defined in version.cpp alone, so that a test
// build reporting another version replaces that one file and nothing else.
#pragma once

#include <cstdint>

namespace wendaro {

const char* AppVersion();
std::int64_t AppBuild();

}  // namespace wendaro
