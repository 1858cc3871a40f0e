// The program's version, as the console shows it and the updater compares
// it with published releases.
#pragma once

namespace wendaro {

inline constexpr const char* kAppVersion = "1.0.1";
inline constexpr int kAppBuild = 2;

}  // namespace wendaro
