#include "platform/win32/command_line.h"

namespace wendaro::platform::win32 {

std::string QuoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out;
    out.reserve(arg.size() + 2);
    out.push_back('"');
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes before a quote escape each other; one more escapes the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote must not be escaped by trailing backslashes.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string QuoteProgram(std::string_view program) {
    if (!program.empty() && program.find_first_of(" \t") == std::string_view::npos) return std::string(program);
    std::string out;
    out.reserve(program.size() + 2);
    out.push_back('"');
    out.append(program);
    out.push_back('"');
    return out;
}

std::string BuildCommandLine(std::string_view program, const std::vector<std::string>& args) {
    std::string line = QuoteProgram(program);
    for (const auto& a : args) {
        line.push_back(' ');
        line += QuoteArg(a);
    }
    return line;
}

}  // namespace wendaro::platform::win32
