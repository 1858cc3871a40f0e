// Lexical pieces of HTTP shared by the server, the client, multipart and file
// serving: token characters, hexadecimal digits and percent escapes. Letter
// case folding lives in core/strings.h (equalFoldASCII, toLowerASCII).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendaro::net {

// The separators that may not appear in a token: ()<>@,;:\"/[]?= (and the
// blanks, which isTokenChar excludes as controls and space).
bool isTSpecial(unsigned char c);
// A visible ASCII character that is not a separator.
bool isTokenChar(unsigned char c);
// A non-empty run of token characters.
bool isToken(std::string_view s);

// s without leading and trailing blanks, tabs, CRs and LFs.
std::string_view trimHTTPSpace(std::string_view s);

// The value of a hexadecimal digit in either letter case; -1 for any other
// character.
int hexDigitValue(char c);

// Strict %XX decoding (no '+' rule); nullopt on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

// Appends "%XX" with uppercase digits.
void appendPercentEscape(std::string& out, unsigned char c);

}  // namespace wendaro::net
