// String and byte-buffer helpers. Strings are UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace tvf {

// The text without leading and trailing white space and line breaks: Unicode
// space separators, tab, U+000A to U+000D, U+0085, U+2028 and U+2029.
std::string trim(std::string_view s);

// True when the last UTF-16 code unit of the text equals `c`; false for "".
bool endsWithCharacter(std::string_view s, char16_t c);

// SHA-1 digest of the bytes as 40 lower-case hexadecimal digits.
std::string SHA1(std::string_view bytes);

// True for an "https://host[:port][/path][?query]" address: the scheme in any
// letter case, a non-empty host, no user information, no white space or
// control characters.
bool isHttpsAddress(std::string_view text);

// Lower-case hexadecimal text of bytes ("%02x" each).
std::string hexString(const unsigned char* bytes, size_t n);

// At most `maxBytes` bytes of `text`, cut between UTF-8 characters.
std::string utf8Prefix(std::string_view text, size_t maxBytes);

}  // namespace tvf
