// Real media files for the media tests, made at test time with ffmpeg and
// gdk-pixbuf (through the library's own image type).
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "media/images.h"

namespace tvf::test {

// Runs "ffmpeg -y -hide_banner -loglevel error <args>"; true on success.
bool runFfmpeg(const std::string& args);

// Makes `path` with ffmpeg from a lavfi source graph and output options:
// makeMedia(p, "sine=d=3", "-c:a libmp3lame"). Fails the current test on error.
void makeMedia(const std::string& path, const std::string& lavfiInput,
               const std::string& outputOptions = "");

// A PNG of one colour (0xRRGGBB).
std::string solidPng(int width, int height, uint32_t rgb);
// A PNG whose left half is `left` and right half `right`.
std::string twoColourPng(int width, int height, uint32_t left, uint32_t right);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);

// The decoded thumbnail of a record (empty when it has none).
Image thumbnailOf(const Json& record);
// True when two colours differ by at most `tolerance` in every channel.
bool colourNear(uint32_t a, uint32_t b, int tolerance = 40);

inline constexpr uint32_t kRed = 0xFF0000;
inline constexpr uint32_t kGreen = 0x00FF00;
inline constexpr uint32_t kBlue = 0x0000FF;
inline constexpr uint32_t kYellow = 0xFFFF00;

}  // namespace tvf::test
