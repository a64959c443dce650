/*
 * Encodes bytes as Base64, three bytes to four characters with '=' padding, and decodes it back
 * strictly. A compile-time table maps each byte to its 6-bit value, or -1 outside the alphabet;
 * only the decoder reads it.
 */
#include "media/base64.h"

#include <array>
#include <cstdint>

namespace tvf {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeDecodeTable() {
    std::array<int8_t, 256> t{};
    // Every entry starts at -1, so '=', blanks and line breaks all read as invalid.
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    // Room for ceil(n / 3) * 4 characters: 5 bytes need 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One or two leftover bytes are padded: "Ma" packs to 0x4D6100 and gives "TWE=", a lone "M"
    // gives "TQ==".
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<std::string> base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        // Padding is recognised only in the last quartet; '=' anywhere else hits -1 and fails.
        bool last = i + 4 == text.size();
        int pad = 0;
        if (last) {
            if (text[i + 3] == '=') ++pad;
            // A second '=' counts only after a first, so "ab=c" has no padding and fails on its
            // '='.
            if (pad == 1 && text[i + 2] == '=') ++pad;
        }
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            // Padded positions add zero bits, so v keeps its 24-bit layout.
            int8_t d = k < 4 - pad ? kDecode[static_cast<unsigned char>(text[i + k])] : 0;
            if (d < 0) return std::nullopt;
            v = v << 6 | static_cast<uint32_t>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        // Each '=' drops one output byte: "TWE=" gives two bytes.
        if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

}  // namespace tvf
