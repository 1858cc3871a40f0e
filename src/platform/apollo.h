// Whether Apollo (Sunshine) is installed, decided over look-up functions so
// that the System of every OS asks the same way and tests need no
// environment.
#pragma once

#include <functional>
#include <string>

namespace wendaro::platform {

// Installed when program is on the search path (lookPath gives a path, ""
// when not found), or when one of Apollo\sunshine.exe, Apollo\apollo.exe
// and Programs\Apollo\sunshine.exe is a file under the folders named by
// ProgramFiles, ProgramFiles(x86) or LOCALAPPDATA (getenv gives a variable's
// value, "" when unset).
bool ApolloInstalledWith(const std::string& program, const std::function<std::string(const std::string&)>& lookPath,
                         const std::function<std::string(const std::string&)>& getenv);

}  // namespace wendaro::platform
