// Decoded images for thumbnails (gdk-pixbuf underneath; no GTK needed).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

typedef struct _GdkPixbuf GdkPixbuf;

namespace tvf {

// A decoded image: shared, never changed after it is made.
class Image {
  public:
    Image() = default;
    // Takes over the caller's reference; null gives an empty image.
    static Image adopt(GdkPixbuf* pixbuf);

    explicit operator bool() const { return pixbuf_ != nullptr; }
    GdkPixbuf* pixbuf() const { return pixbuf_.get(); }
    int width() const;
    int height() const;

    // Decodes any format gdk-pixbuf reads; empty for undecodable bytes.
    static Image decode(std::string_view bytes);
    // An image from tightly or loosely packed 8-bit RGB rows (copied).
    static Image fromRgb(const uint8_t* data, int width, int height, int stride);

    // The image turned counter-clockwise by a multiple of 90 degrees (other
    // angles are rounded to the nearest quarter turn).
    Image rotatedCounterClockwise(int degrees) const;
    // The whole image drawn at the given size; empty when either side is 0.
    Image scaledTo(uint32_t width, uint32_t height) const;
    // PNG bytes; nothing when encoding fails.
    std::optional<std::string> pngData() const;
    // The RGB value of one pixel as 0xRRGGBB (tests and diagnostics).
    uint32_t rgbAt(int x, int y) const;

  private:
    std::shared_ptr<GdkPixbuf> pixbuf_;
};

// Thumbnail size for a source of w x h pixels: the longer side becomes 130,
// the shorter scales by the same factor, cut off to a whole number.
std::pair<uint32_t, uint32_t> thumbnailSizeFor(uint32_t w, uint32_t h);

inline constexpr uint32_t kThumbnailSide = 130;

}  // namespace tvf
