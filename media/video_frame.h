// One still frame from a video file, decoded with FFmpeg.
#pragma once

#include <string>

#include "media/images.h"

namespace tvf {

// The decoded frame nearest `seconds` into the first real video stream
// (attached cover pictures are not frames), at its own pixel size, turned as
// the stream's display matrix says so that it looks upright. Empty when the
// file has no decodable video.
Image videoFrameAt(const std::string& path, double seconds);

}  // namespace tvf
