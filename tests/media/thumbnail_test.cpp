/*
 * Tests how the metadata reader turns image bytes into thumbnails. A size rule sets the longer
 * side to 130. The record holds a PNG data URL with a SHA-1 of the PNG bytes and float dimensions.
 * The whole source is scaled without cropping. Input that cannot be drawn gives an empty result.
 */
#include <gtest/gtest.h>

#include "common/strings.h"
#include "media/av_metadata_reader.h"
#include "media/base64.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace tvf {
namespace {

using R = TVFAVMetadataReader;

TEST(Thumbnail, SizeRuleKeepsTheLongerSideAt130) {
    struct Case {
        uint32_t w, h, tw, th;
    };
    // The shorter side scales by 130 over the longer side and is truncated. For 333x1000, 333 ×
    // 0.13 = 43.29 gives 43; 1000x5 gives 0.65, so 0. Small images are scaled up, so 1x1 becomes
    // 130x130.
    const Case cases[] = {
        {1000, 500, 130, 65}, {500, 1000, 65, 130}, {333, 1000, 43, 130},
        {100, 100, 130, 130}, {1, 1, 130, 130},     {1000, 5, 130, 0},
    };
    for (const auto& c : cases) {
        auto [w, h] = thumbnailSizeFor(c.w, c.h);
        EXPECT_EQ(w, c.tw) << c.w << "x" << c.h;
        EXPECT_EQ(h, c.th) << c.w << "x" << c.h;
    }
}

TEST(Thumbnail, PngDataUrlAndDigestOfThePngBytes) {
    struct Case {
        int w, h;
        float tw, th;
    };
    const Case cases[] = {
        {1000, 500, 130, 65}, {500, 1000, 65, 130}, {333, 1000, 43, 130}, {100, 100, 130, 130}};
    for (const auto& c : cases) {
        Json t = R::pngThumbnailForData(test::solidPng(c.w, c.h, test::kBlue));
        // The four keys are thumbnail, thumbnailSha1, thumbnailWidth and thumbnailHeight.
        ASSERT_EQ(t.size(), 4u) << c.w << "x" << c.h;
        EXPECT_TRUE(t["thumbnailWidth"].is_number_float());
        EXPECT_FLOAT_EQ(t["thumbnailWidth"].get<float>(), c.tw);
        EXPECT_FLOAT_EQ(t["thumbnailHeight"].get<float>(), c.th);

        const std::string prefix = "data:image/png;base64,";
        std::string url = t["thumbnail"].get<std::string>();
        ASSERT_EQ(url.rfind(prefix, 0), 0u);
        auto png = base64DecodeStrict(url.substr(prefix.size()));
        ASSERT_TRUE(png);
        // Bytes 1 to 3 of every PNG signature spell "PNG".
        EXPECT_EQ(png->substr(1, 3), "PNG");
        // The digest covers the decoded PNG bytes, not their base64 text.
        EXPECT_EQ(t["thumbnailSha1"], SHA1(*png));
        EXPECT_NE(t["thumbnailSha1"], SHA1(url.substr(prefix.size())));

        Image img = Image::decode(*png);
        EXPECT_EQ(img.width(), static_cast<int>(c.tw));
        EXPECT_EQ(img.height(), static_cast<int>(c.th));
        EXPECT_TRUE(test::colourNear(img.rgbAt(img.width() / 2, img.height() / 2), test::kBlue));
    }
}

TEST(Thumbnail, WholeSourceIsDrawnNotCropped) {
    // At 400x200 the source scales to 130x65. Finding red near the left edge and green near the
    // right shows that both halves survived.
    Json t = R::pngThumbnailForData(test::twoColourPng(400, 200, test::kRed, test::kGreen));
    Image img = test::thumbnailOf(t);
    ASSERT_TRUE(img);
    EXPECT_EQ(img.width(), 130);
    EXPECT_EQ(img.height(), 65);
    EXPECT_TRUE(test::colourNear(img.rgbAt(5, 30), test::kRed));
    EXPECT_TRUE(test::colourNear(img.rgbAt(124, 30), test::kGreen));
}

TEST(Thumbnail, NoThumbnailForWhatCannotBeDrawn) {
    EXPECT_TRUE(R::pngThumbnailForData("").empty());
    EXPECT_TRUE(R::pngThumbnailForData("not an image at all").empty());
    std::string png = test::solidPng(64, 64, test::kRed);
    EXPECT_TRUE(R::pngThumbnailForData(png.substr(0, 20)).empty());  // cut inside the header
    // The height comes out as 0, so nothing can be drawn.
    EXPECT_TRUE(R::pngThumbnailForData(test::solidPng(1000, 5, test::kRed)).empty());  // 130x0
    EXPECT_TRUE(R::pngThumbnailForImg(Image()).empty());
    EXPECT_FALSE(R::scaledImage(Image()));
}

}  // namespace
}  // namespace tvf
