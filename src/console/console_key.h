// The console's key: the console answers only who can read the file
// "console.key" beside config.json, which is its owner's alone (0600; on
// Windows the file lies in the user's own profile folder). The browser gets
// it once through "/?key=KEY", which sets a cookie; scripts send it in the
// X-Console-Key header. The names are fixed: tools outside the program use
// them.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/context.h"

namespace wendaro::console {

inline constexpr std::string_view kConsoleKeyFile = "console.key";
inline constexpr std::string_view kConsoleKeyHeader = "X-Console-Key";
inline constexpr std::string_view kConsoleKeyCookie = "velkaro_console";
inline constexpr std::string_view kConsoleKeyQuery = "key";

// console.key in the folder of configPath.
std::string ConsoleKeyPath(const std::string& configPath);

// The key kept in the file: 64 lowercase hex characters, surrounding white
// space ignored. A missing file or one that holds anything else fails.
Result<std::string> ReadConsoleKey(const std::string& configPath);

// The kept key, or a new one (32 random bytes as hex) written owner-only
// when there is none or the file holds no valid key.
Result<std::string> LoadOrCreateConsoleKey(const std::string& configPath);

// The address that opens the console with the key (or a ticket standing in
// for it): "http://ADDRESS/?key=KEY", or "http://ADDRESS" when it is empty.
std::string ConsoleOpenURL(std::string_view address, std::string_view key);

// Asks the console at `address` for a one-time ticket to open it with, as
// its owner (the key); the ticket, or why none came.
Result<std::string> RequestOpenTicket(const ContextPtr& ctx, std::string_view address, std::string_view key);

// The address a second start opens: with a ticket from the running console
// when it gives one, else with the key, else bare.
std::string SecondStartURL(std::string_view address, const std::string& configPath);

}  // namespace wendaro::console
