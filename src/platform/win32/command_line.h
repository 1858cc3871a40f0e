// Command lines for CreateProcessW. Windows hands a child one string; the
// child's C runtime splits it into argv. These functions quote so that the
// child sees exactly the arguments given. Pure string functions (UTF-8 in and
// out), testable without starting anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendaro::platform::win32 {

// One argument, quoted only when it needs it: empty, or containing a space,
// tab, line feed, vertical tab or double quote. Inside quotes a run of
// backslashes is doubled when a quote follows it (also the closing one), and
// each double quote is escaped with a backslash.
std::string QuoteArg(std::string_view arg);

// The program name (argv[0]) is split by other rules: no backslash escapes,
// it ends at the next quote when it starts with one. Quoted when it is empty
// or contains a space or tab; program paths never contain double quotes.
std::string QuoteProgram(std::string_view program);

// QuoteProgram(program) followed by each QuoteArg(arg), separated by spaces.
std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace wendaro::platform::win32
