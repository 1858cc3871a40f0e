// Text helpers: trimming, ASCII case, UTF-8 checking and UTF-16 conversion,
// and Go-style quoting.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace wendaro {

// Trims Unicode white space (ASCII blanks, U+0085, U+00A0 and the other
// space characters) from both ends.
std::string trimSpace(std::string_view s);
std::string toLowerASCII(std::string_view s);
// The simple lower-case mapping of one code point for Latin-1 Supplement,
// Latin Extended-A, Greek and Cyrillic (and ASCII); other code points map to
// themselves.
char32_t toLowerRune(char32_t cp);
// The text with every letter lower-cased by toLowerRune; invalid UTF-8
// bytes are kept as they are.
std::string toLowerUTF8(std::string_view s);
bool equalFoldASCII(std::string_view a, std::string_view b);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::vector<std::string> split(std::string_view s, char sep);

bool validUTF8(std::string_view s);
// Replaces each invalid UTF-8 byte sequence with U+FFFD.
std::string sanitizeUTF8(std::string_view s);

// UTF-8 <-> UTF-16. Invalid input is replaced by U+FFFD, never dropped.
std::u16string utf8ToUTF16(std::string_view s);
std::string utf16ToUTF8(std::u16string_view s);

// "host:port" split as network addresses are ("[v6]:port" included); nullopt
// when the text has no port part or more colons than a host may have.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// A text in double quotes with Go-style escapes (%q): quotes, backslashes and
// control characters are escaped; printable non-ASCII characters stay.
std::string quoteGo(std::string_view s);

}  // namespace wendaro
