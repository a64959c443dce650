// Base64 (RFC 4648 alphabet with padding) as the media code needs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvf {

// Base64 text of the bytes, without line breaks.
std::string base64Encode(std::string_view bytes);

// Strict decoding: any character outside the alphabet (line breaks and
// blanks included), a length that is not a multiple of four or misplaced
// padding gives nothing. Empty text decodes to empty bytes.
std::optional<std::string> base64DecodeStrict(std::string_view text);

}  // namespace tvf
