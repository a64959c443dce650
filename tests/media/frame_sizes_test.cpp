// Frame grabs over sizes whose rows are not a multiple of the scaler's
// vector width, over containers, codecs and pixel formats: every clip gets its
// thumbnail and its duration. Run under AddressSanitizer, a write past the
// RGB rows fails here.
#include <gtest/gtest.h>

#include "media/av_metadata_reader.h"
#include "media/media_info_library.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace tvf {
namespace {

using R = TVFAVMetadataReader;

struct Clip {
    const char* file;
    const char* size;
    int rate;
    const char* encode;  // output options
    int rotate;          // display matrix, degrees; 0 for none
    float thumbWidth, thumbHeight;
    bool coloured;  // false where the clip itself is not pure blue
};

// 3.5 s of blue: duration "3", the frame at 2 s is blue.
const Clip kClips[] = {
    {"mpeg1.mpg", "600x450", 25, "-c:v mpeg1video -pix_fmt yuv420p", 0, 130, 97, true},
    {"wide602.avi", "602x338", 10, "-c:v mpeg4 -pix_fmt yuv420p", 0, 130, 72, true},
    {"odd.mkv", "601x333", 10, "-c:v ffv1 -pix_fmt yuv420p", 0, 130, 72, true},
    {"odd444.mkv", "603x339", 10, "-c:v libx264 -pix_fmt yuv444p", 0, 130, 73, true},
    {"odd.avi", "603x339", 10, "-c:v mpeg4 -pix_fmt yuv420p", 0, 130, 73, true},
    // One pixel of 4:2:0 does not stay pure blue, not even for ffmpeg.
    {"tiny1.mkv", "1x1", 10, "-c:v ffv1 -pix_fmt yuv420p", 0, 130, 130, false},
    {"tiny2.webm", "2x2", 10, "-c:v libvpx -pix_fmt yuv420p", 0, 130, 130, true},
    {"tiny3.mkv", "3x1", 10, "-c:v ffv1 -pix_fmt gray", 0, 130, 43, false},
    {"rgb17.mkv", "17x9", 10, "-c:v huffyuv -pix_fmt rgb24", 0, 130, 68, true},
    {"rgba.mkv", "599x451", 10, "-c:v png -pix_fmt rgba", 0, 130, 97, true},
    {"portrait.mp4", "338x602", 10, "-c:v libx264 -pix_fmt yuv420p", 0, 72, 130, true},
    {"narrow.mkv", "7x600", 10, "-c:v ffv1 -pix_fmt yuv420p", 0, 1, 130, true},
    {"mjpeg.avi", "603x339", 10, "-c:v mjpeg -pix_fmt yuvj422p", 0, 130, 73, true},
    {"prores.mov", "602x338", 10, "-c:v prores -pix_fmt yuv422p10le", 0, 130, 72, true},
    {"theora.mkv", "602x450", 10, "-c:v libtheora -pix_fmt yuv420p", 0, 130, 97, true},
    {"vp9.webm", "602x338", 10, "-c:v libvpx-vp9 -pix_fmt yuv420p", 0, 130, 72, true},
    {"flv.flv", "602x338", 10, "-c:v flv -pix_fmt yuv420p", 0, 130, 72, true},
    {"rot90.mp4", "603x339", 10, "-c:v mpeg4 -pix_fmt yuv420p", 90, 73, 130, true},
    {"rot270.mp4", "602x338", 10, "-c:v libx264 -pix_fmt yuv420p", 270, 72, 130, true},
    {"rot180.mp4", "601x333", 10, "-c:v libx264 -pix_fmt yuv444p", 180, 130, 72, true},
};

TEST(FrameSizes, EveryClipGetsItsThumbnailAndDuration) {
    ASSERT_TRUE(MediaInfoLibrary::shared().available());
    test::TempDir tmp;
    for (const Clip& c : kClips) {
        SCOPED_TRACE(c.file);
        std::string path = tmp / c.file;
        std::string source = std::string("-f lavfi -i \"color=c=blue:s=") + c.size +
                             ":r=" + std::to_string(c.rate) + ":d=3.5,format=rgb24\" " + c.encode;
        if (c.rotate != 0) {
            std::string plain = tmp / (std::string("plain-") + c.file);
            ASSERT_TRUE(test::runFfmpeg(source + " " + plain));
            ASSERT_TRUE(test::runFfmpeg("-i " + plain + " -c copy -metadata:s:v:0 rotate=" +
                                        std::to_string(c.rotate) + " " + path));
        } else {
            ASSERT_TRUE(test::runFfmpeg(source + " " + path));
        }

        auto record = R::metadataForFileUrl(path);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["type"], "video");
        EXPECT_EQ((*record)["length"], "3");
        ASSERT_TRUE(record->contains("thumbnail"));
        EXPECT_FLOAT_EQ((*record)["thumbnailWidth"].get<float>(), c.thumbWidth);
        EXPECT_FLOAT_EQ((*record)["thumbnailHeight"].get<float>(), c.thumbHeight);
        Image thumb = test::thumbnailOf(*record);
        ASSERT_TRUE(thumb);
        if (c.coloured) {
            EXPECT_TRUE(
                test::colourNear(thumb.rgbAt(thumb.width() / 2, thumb.height() / 2), test::kBlue))
                << std::hex << thumb.rgbAt(thumb.width() / 2, thumb.height() / 2);
        }
    }
}

}  // namespace
}  // namespace tvf
