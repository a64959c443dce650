/*
 * Wraps gdk-pixbuf images in a value type whose copies share one pixbuf reference through a
 * shared_ptr that drops the reference when the last copy goes. Each producer here (decode,
 * fromRgb, rotation, scaling) passes a pixbuf it owns to adopt, so a null result from gdk-pixbuf
 * becomes an empty Image. Every query on an empty Image returns 0, an empty Image or nothing.
 */
#include "media/images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>

namespace tvf {

Image Image::adopt(GdkPixbuf* pixbuf) {
    Image img;
    // With no pixbuf there is no deleter and pixbuf_ stays null, which operator bool and every
    // method test first.
    if (pixbuf) img.pixbuf_.reset(pixbuf, [](GdkPixbuf* p) { g_object_unref(p); });
    return img;
}

int Image::width() const {
    return pixbuf_ ? gdk_pixbuf_get_width(pixbuf_.get()) : 0;
}
int Image::height() const {
    return pixbuf_ ? gdk_pixbuf_get_height(pixbuf_.get()) : 0;
}

Image Image::decode(std::string_view bytes) {
    if (bytes.empty()) return {};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                      bytes.size(), &err);
    g_clear_error(&err);
    // close() must run even after a failed write, or the loader complains.
    bool closed = gdk_pixbuf_loader_close(loader, &err);
    g_clear_error(&err);
    GdkPixbuf* pix = nullptr;
    if (ok && closed) {
        // The loader keeps its own reference to the pixbuf, so one is taken here before the loader
        // is released below.
        pix = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pix) g_object_ref(pix);
    }
    g_object_unref(loader);
    return adopt(pix);
}

Image Image::fromRgb(const uint8_t* data, int width, int height, int stride) {
    if (!data || width <= 0 || height <= 0) return {};
    GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pix) return {};
    guchar* dst = gdk_pixbuf_get_pixels(pix);
    int dstStride = gdk_pixbuf_get_rowstride(pix);
    for (int y = 0; y < height; ++y) {
        // Each row copies width*3 bytes from offset y*stride of the source into the pixbuf's own
        // row, whose stride gdk-pixbuf picks and may pad.
        std::copy_n(data + static_cast<size_t>(y) * stride, static_cast<size_t>(width) * 3,
                    dst + static_cast<size_t>(y) * dstStride);
    }
    return adopt(pix);
}

Image Image::rotatedCounterClockwise(int degrees) const {
    if (!pixbuf_) return {};
    // Rounds to the nearest quarter turn and folds it into 0..3: -90 gives -1, then 3 (a clockwise
    // turn); 135 gives lround(1.5) = 2, upside down.
    int quarter = static_cast<int>(std::lround(degrees / 90.0)) % 4;
    if (quarter < 0) quarter += 4;
    if (quarter == 0) return *this;
    GdkPixbufRotation rot = quarter == 1   ? GDK_PIXBUF_ROTATE_COUNTERCLOCKWISE
                            : quarter == 2 ? GDK_PIXBUF_ROTATE_UPSIDEDOWN
                                           : GDK_PIXBUF_ROTATE_CLOCKWISE;
    return adopt(gdk_pixbuf_rotate_simple(pixbuf_.get(), rot));
}

Image Image::scaledTo(uint32_t width, uint32_t height) const {
    // The upper bounds keep the casts to int below in range.
    if (!pixbuf_ || width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return {};
    return adopt(gdk_pixbuf_scale_simple(pixbuf_.get(), static_cast<int>(width),
                                         static_cast<int>(height), GDK_INTERP_BILINEAR));
}

std::optional<std::string> Image::pngData() const {
    if (!pixbuf_) return std::nullopt;
    gchar* buf = nullptr;
    gsize len = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf_.get(), &buf, &len, "png", &err, nullptr)) {
        g_clear_error(&err);
        g_free(buf);
        return std::nullopt;
    }
    // The buffer from gdk_pixbuf_save_to_buffer is the caller's to free, so its bytes are copied
    // out first.
    std::string out(buf, len);
    g_free(buf);
    return out;
}

uint32_t Image::rgbAt(int x, int y) const {
    if (!pixbuf_ || x < 0 || y < 0 || x >= width() || y >= height()) return 0;
    const guchar* p = gdk_pixbuf_read_pixels(pixbuf_.get()) +
                      static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(pixbuf_.get()) +
                      static_cast<size_t>(x) * gdk_pixbuf_get_n_channels(pixbuf_.get());
    // Only the first three channels are read, so any alpha channel is ignored.
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

std::pair<uint32_t, uint32_t> thumbnailSizeFor(uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return {0, 0};
    if (w >= h) {
        // Example: 400 x 300 gives 130 x (300*130/400 = 97.5), cut to 130 x 97; a 1000 x 1 strip
        // gives 130 x 0.
        return {kThumbnailSide, static_cast<uint32_t>(static_cast<double>(h) * kThumbnailSide / w)};
    }
    return {static_cast<uint32_t>(static_cast<double>(w) * kThumbnailSide / h), kThumbnailSide};
}

}  // namespace tvf
