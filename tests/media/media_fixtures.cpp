/*
 * Builds real media for the media tests. ffmpeg runs through the shell to make audio and video
 * from lavfi sources. pngOf fills an RGB buffer from a per-column colour and encodes it through
 * Image, and thumbnailOf turns a record's PNG data URL back into an Image. readBytes and
 * writeBytes move whole files as raw bytes, and colourNear compares pixels channel by channel.
 */
#include "media_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "media/base64.h"

namespace tvf::test {

bool runFfmpeg(const std::string& args) {
    // -y lets a rerun overwrite an output that is already there, and -nostdin keeps ffmpeg from
    // reading the terminal. Only a zero status from std::system counts as success.
    std::string cmd = "ffmpeg -y -hide_banner -loglevel error -nostdin " + args;
    return std::system(cmd.c_str()) == 0;
}

void makeMedia(const std::string& path, const std::string& lavfiInput,
               const std::string& outputOptions) {
    // The lavfi graph is double-quoted and the path single-quoted so the shell passes spaces
    // through. An ASSERT in a void helper returns only from this helper; the calling test is
    // marked failed but goes on.
    ASSERT_TRUE(
        runFfmpeg("-f lavfi -i \"" + lavfiInput + "\" " + outputOptions + " '" + path + "'"))
        << path;
}

namespace {

// colourAt gets only the column, so every row is the same. Each pixel takes the high, middle and
// low byte of 0xRRGGBB as R, G and B, with a row stride of width * 3. An encode that fails yields
// an empty string.
std::string pngOf(int width, int height, auto colourAt) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t c = colourAt(x);
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(c >> 16);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = static_cast<uint8_t>(c);
        }
    }
    auto png = Image::fromRgb(rgb.data(), width, height, width * 3).pngData();
    return png.value_or("");
}

}  // namespace

std::string solidPng(int width, int height, uint32_t rgb) {
    return pngOf(width, height, [&](int) { return rgb; });
}

std::string twoColourPng(int width, int height, uint32_t left, uint32_t right) {
    return pngOf(width, height, [&](int x) { return x < width / 2 ? left : right; });
}

std::string readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Image thumbnailOf(const Json& record) {
    static const std::string prefix = "data:image/png;base64,";
    if (!record.contains("thumbnail")) return {};
    std::string url = record["thumbnail"].get<std::string>();
    if (url.rfind(prefix, 0) != 0) return {};
    auto bytes = base64DecodeStrict(std::string_view(url).substr(prefix.size()));
    return bytes ? Image::decode(*bytes) : Image();
}

// The byte above bit 23 is never compared. Example: 0xFF0000 against 0xE01010 differs by 31, 16
// and 16, all within the default 40, so the two are near.
bool colourNear(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {16, 8, 0}) {
        int ca = static_cast<int>((a >> shift) & 0xFF);
        int cb = static_cast<int>((b >> shift) & 0xFF);
        if (std::abs(ca - cb) > tolerance) return false;
    }
    return true;
}

}  // namespace tvf::test
