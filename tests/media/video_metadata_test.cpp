#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "media/av_metadata_reader.h"
#include "media/base64.h"
#include "media/media_info_library.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace tvf {
namespace {

using R = TVFAVMetadataReader;
using test::TempDir;

// There is one candidate, the library file in the given folder.
std::vector<std::string> fakeCandidates(const char* dir) {
    return {std::string(dir) + "/libmediainfo.so.0"};
}

// A fake MediaInfo answers from "<file>.mi".
void writeFields(const std::string& path, const std::string& fields) {
    test::writeBytes(path + ".mi", fields);
}

// Red for the first two seconds, green after: the frame at 2 s is green.
// `inputs` adds inputs, `options` output options.
void makeColourChangeVideo(const std::string& path, const std::string& options = "",
                           const std::string& inputs = "") {
    ASSERT_TRUE(test::runFfmpeg(
        "-f lavfi -i \"color=red:s=160x90:r=10:d=2[a];color=lime:s=160x90:r=10:d=2[b];"
        "[a][b]concat=n=2:v=1:a=0\" " +
        inputs + " -pix_fmt yuv420p -c:v mpeg4 -q:v 2 " + options + " " + path));
}

TEST(VideoMetadata, RealMediaInfoGivesTitleLengthAsTextAndTheFrameAt2s) {
    TempDir tmp;
    std::string path = tmp / "clip.mkv";
    makeColourChangeVideo(path, "-metadata title=\"My Clip\"");
    // This test needs MediaInfo installed on the machine.
    ASSERT_TRUE(MediaInfoLibrary::shared().available());
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    const Json& r = *record;
    EXPECT_EQ(r["type"], "video");
    EXPECT_EQ(r["extension"], "mkv");
    EXPECT_EQ(r["avm"], true);
    EXPECT_EQ(r["name"], "My Clip");
    ASSERT_TRUE(r["length"].is_string());
    // Concatenating two 2 s segments gives "4".
    EXPECT_EQ(r["length"], "4");
    Image thumb = test::thumbnailOf(r);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb.width(), 130);
    EXPECT_EQ(thumb.height(), 73);  // 90 * 130 / 160 = 73.1
    // The middle pixel of the frame at 2 s, the first green frame, must be green.
    EXPECT_TRUE(test::colourNear(thumb.rgbAt(65, 36), test::kGreen));
}

TEST(VideoMetadata, DurationJustUnder91sIsTheText90) {
    TempDir tmp;
    std::string path = tmp / "long.mp4";
    // 90.9 s gives "90" because the length is truncated, not rounded.
    test::makeMedia(path, "color=black:s=32x32:r=10:d=90.9", "-c:v mpeg4");
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["length"], "90");
    EXPECT_EQ((*record)["name"], "long.mp4");  // none of the title fields is set
}

TEST(VideoMetadata, EmbeddedCoverIsTheThumbnailAndNoFrameIsTaken) {
    TempDir tmp;
    std::string path = tmp / "covered.mp4";
    test::writeBytes(tmp / "cover.png", test::solidPng(100, 200, test::kBlue));
    // The PNG is mapped as a second video stream marked as an attached picture.
    makeColourChangeVideo(path, "-map 0 -map 1 -c:v:1 png -disposition:v:1 attached_pic",
                          "-i " + tmp / "cover.png");
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    Image thumb = test::thumbnailOf(*record);
    ASSERT_TRUE(thumb);
    // A 100x200 cover scales to 65x130. Blue can only come from the cover, since the clip's frames
    // are red or green.
    EXPECT_EQ(thumb.width(), 65);
    EXPECT_EQ(thumb.height(), 130);
    EXPECT_TRUE(test::colourNear(thumb.rgbAt(32, 65), test::kBlue));
}

TEST(VideoMetadata, DisplayRotationIsApplied) {
    // ffmpeg's own upright rendering of the same file is the reference.
    TempDir tmp;
    std::string base = tmp / "base.mp4";
    // Red 46 rows over blue 44 rows is asymmetric, so a wrong rotation shows up in the corners.
    ASSERT_TRUE(test::runFfmpeg(
        "-f lavfi -i \"color=red:s=160x46:r=10:d=3[a];color=blue:s=160x44:r=10:d=3[b];"
        "[a][b]vstack\" -pix_fmt yuv420p -c:v mpeg4 -q:v 2 " +
        base));
    for (int rotate : {90, 180, 270}) {
        SCOPED_TRACE(rotate);
        std::string path = tmp / ("rot" + std::to_string(rotate) + ".mp4");
        std::string ref = tmp / ("ref" + std::to_string(rotate) + ".png");
        ASSERT_TRUE(test::runFfmpeg("-i " + base + " -c copy -metadata:s:v:0 rotate=" +
                                    std::to_string(rotate) + " " + path));
        // ffmpeg rotates by the display matrix on decode by default, so this frame at 2 s is the
        // upright reference.
        ASSERT_TRUE(test::runFfmpeg("-ss 2 -i " + path + " -frames:v 1 " + ref));
        Image expected = Image::decode(test::readBytes(ref));
        ASSERT_TRUE(expected);

        Image frame = R::thumbnailImageFromVideoURL(path);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame.width(), expected.width());
        EXPECT_EQ(frame.height(), expected.height());
        for (auto [fx, fy] : {std::pair{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}}) {
            int x = static_cast<int>(fx * frame.width());
            int y = static_cast<int>(fy * frame.height());
            EXPECT_TRUE(test::colourNear(frame.rgbAt(x, y), expected.rgbAt(x, y))) << x << "," << y;
        }
        // A 90 or 270 turn makes the frame 90x160, so the thumbnail is 73x130 (90 × 130 / 160 =
        // 73.1). A 180 turn keeps the frame 160x90.
        if (rotate != 180) {
            auto record = R::metadataForFileUrl(path);
            ASSERT_TRUE(record);
            EXPECT_EQ((*record)["thumbnailWidth"].get<float>(), 73.f);
            EXPECT_EQ((*record)["thumbnailHeight"].get<float>(), 130.f);
        }
    }
}

TEST(VideoMetadata, FrameGrabNearest2sOrNothing) {
    TempDir tmp;
    test::makeMedia(tmp / "short.mkv", "color=yellow:s=64x48:r=10:d=1", "-c:v mpeg4");
    Image last = R::thumbnailImageFromVideoURL(tmp / "short.mkv");
    ASSERT_TRUE(last);  // shorter than 2 s: its last frame
    EXPECT_TRUE(test::colourNear(last.rgbAt(32, 24), test::kYellow));

    test::makeMedia(tmp / "sound.mkv", "sine=d=3", "-c:a libvorbis");
    // Audio-only, garbage, missing and empty files all give no frame.
    EXPECT_FALSE(R::thumbnailImageFromVideoURL(tmp / "sound.mkv"));
    test::writeBytes(tmp / "garbage.avi", std::string(5000, '\x42'));
    EXPECT_FALSE(R::thumbnailImageFromVideoURL(tmp / "garbage.avi"));
    EXPECT_FALSE(R::thumbnailImageFromVideoURL(tmp / "missing.avi"));
    test::writeBytes(tmp / "empty.avi", "");
    EXPECT_FALSE(R::thumbnailImageFromVideoURL(tmp / "empty.avi"));
}

TEST(VideoMetadata, BrokenVideosGetTheBaseRecord) {
    TempDir tmp;
    makeColourChangeVideo(tmp / "good.mp4");
    std::string good = test::readBytes(tmp / "good.mp4");
    // The truncated file keeps only the first third of a valid clip.
    test::writeBytes(tmp / "truncated.mp4", good.substr(0, good.size() / 3));
    test::writeBytes(tmp / "empty.avi", "");
    test::writeBytes(tmp / "garbage.mkv", std::string(10000, '\x07'));
    for (const char* name : {"truncated.mp4", "empty.avi", "garbage.mkv"}) {
        SCOPED_TRACE(name);
        auto record = R::metadataForFileUrl(tmp / name);
        ASSERT_TRUE(record);
        // Each still gets a video record from its extension, but without a thumbnail.
        EXPECT_EQ((*record)["type"], "video");
        EXPECT_FALSE(record->contains("thumbnail"));
    }
    auto empty = R::metadataForFileUrl(tmp / "empty.avi");
    // The empty file gets only the five-key base record.
    EXPECT_EQ(empty->size(), 5u);
}

TEST(VideoMetadata, TitleFieldsAreTriedInOrder) {
    TempDir tmp;
    // The fake library is passed explicitly instead of the shared one, so the content of the file
    // itself does not matter.
    MediaInfoLibrary fake(fakeCandidates(FAKE_MEDIAINFO_DIR));
    ASSERT_TRUE(fake.available());
    std::string path = tmp / "named.avi";
    test::writeBytes(path, "not really a video");
    struct Case {
        std::string fields;
        std::optional<std::string> name;
    };
    // The cases give this priority: Title, Movie, Part, Original/Track, Chapter, Grouping. The
    // order of lines in the .mi file has no effect. An empty or non-UTF-8 value passes to the next
    // field, and with none set the record has no "name".
    const Case cases[] = {
        {"Title=T\nMovie=M\n", "T"},
        {"Title=\nMovie=The Movie\n", "The Movie"},
        {"Part=P\nTrack=Tr\n", "P"},
        {"Grouping=G\nOriginal/Track=OT\n", "OT"},
        {"Chapter=C\nSubTrack=S\n", "C"},
        {"Title=\xff\xfe bad\nOriginal/Movie=OM\n", "OM"},  // not UTF-8: skipped
        {"Grouping=G\n", "G"},
        {"Duration=5000\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        writeFields(path, c.fields);
        auto record = R::videoMetadataForFileUrl(path, &fake);
        ASSERT_TRUE(record);
        if (c.name) {
            EXPECT_EQ((*record)["name"], *c.name);
        } else {
            EXPECT_FALSE(record->contains("name"));
        }
    }
}

TEST(VideoMetadata, DurationAndCoverTextsAsTheLibraryWritesThem) {
    TempDir tmp;
    MediaInfoLibrary fake(fakeCandidates(FAKE_MEDIAINFO_DIR));
    std::string path = tmp / "clip.mkv";
    makeColourChangeVideo(path);
    std::string cover = base64Encode(test::solidPng(100, 200, test::kBlue));
    struct Case {
        std::string fields;
        std::optional<std::string> length;
        const char* thumbnail;  // "cover", "frame" or "none"
    };
    // Duration is in milliseconds and truncated: 90999 gives "90" and 999 gives "0". Text that is
    // not a number gives no length. Cover counts when it reads Yes, true or a non-zero number,
    // even with a space before it. No or 0 falls back to the frame, as does a cover flag with no
    // data.
    const Case cases[] = {
        {"Duration=90999\n", "90", "frame"},
        {"Duration=90999.000\n", "90", "frame"},
        {"Duration=999\n", "0", "frame"},
        {"Duration=abc\n", std::nullopt, "frame"},
        {"Cover=Yes\nCover_Data=" + cover + "\n", std::nullopt, "cover"},
        {"Cover=true\nCover_Data=" + cover + "\n", std::nullopt, "cover"},
        {"Cover= +01\nCover_Data=" + cover + "\n", std::nullopt, "cover"},
        {"Cover=No\nCover_Data=" + cover + "\n", std::nullopt, "frame"},
        {"Cover=0\nCover_Data=" + cover + "\n", std::nullopt, "frame"},
        {"Cover=Yes\n", std::nullopt, "frame"},
        // Cover data present but unusable: no thumbnail, and no frame either.
        {"Cover=Yes\nCover_Data=not*base64\n", std::nullopt, "none"},
        {"Cover=Yes\nCover_Data=" + base64Encode("not an image") + "\n", std::nullopt, "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields.substr(0, 40));
        writeFields(path, c.fields);
        auto record = R::videoMetadataForFileUrl(path, &fake);
        ASSERT_TRUE(record);
        if (c.length) {
            ASSERT_TRUE(record->contains("length"));
            EXPECT_EQ((*record)["length"], *c.length);
        } else {
            EXPECT_FALSE(record->contains("length"));
        }
        Image thumb = test::thumbnailOf(*record);
        std::string kind =
            !thumb ? "none"
            : test::colourNear(thumb.rgbAt(thumb.width() / 2, thumb.height() / 2), test::kBlue)
                ? "cover"
                : "frame";
        EXPECT_EQ(kind, c.thumbnail);
    }
}

TEST(VideoMetadata, NothingKnownAndNoFrameGivesNoReaderRecord) {
    TempDir tmp;
    MediaInfoLibrary fake(fakeCandidates(FAKE_MEDIAINFO_DIR));
    std::string path = tmp / "blank.avi";
    test::writeBytes(path, std::string(100, 'x'));
    writeFields(path, "Comment=nothing useful\n");
    // Without a name, length or frame there is no reader record at all.
    EXPECT_FALSE(R::videoMetadataForFileUrl(path, &fake));
    // The full path still returns the five-key base record.
    auto record = R::metadataForFileUrl(path, nullptr, &fake);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 5u);
    // A file the library cannot open is not looked at further.
    std::filesystem::remove(path + ".mi");
    makeColourChangeVideo(tmp / "real.mp4");
    // With no .mi file the fake cannot open the file, so even a real video gets no reader record.
    EXPECT_FALSE(R::videoMetadataForFileUrl(tmp / "real.mp4", &fake));
}

TEST(MediaInfoBinding, MissingLibraryLeavesVideosWithTheBaseRecord) {
    TempDir tmp;
    TempDir emptyFolder;
    MediaInfoLibrary none({emptyFolder / "libmediainfo.so.0"});
    EXPECT_FALSE(none.available());
    EXPECT_EQ(none.loadedFrom(), "");
    makeColourChangeVideo(tmp / "clip.mp4", "-metadata title=Named");
    EXPECT_FALSE(R::videoMetadataForFileUrl(tmp / "clip.mp4", &none));
    auto record = R::metadataForFileUrl(tmp / "clip.mp4", nullptr, &none);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size(), 5u);
    EXPECT_EQ((*record)["type"], "video");
    // The load is tried once and not repeated for the second call.
    EXPECT_EQ(none.loadCount(), 1);
}

TEST(MediaInfoBinding, LibraryWithoutEveryEntryPointIsUnavailable) {
    MediaInfoLibrary incomplete(fakeCandidates(FAKE_MEDIAINFO_INCOMPLETE_DIR));
    EXPECT_FALSE(incomplete.available());
    MediaInfoLibrary::Handle h(incomplete);
    h.option("Internet", "No");
    // A Handle on an unavailable library still takes calls: open fails and lookups give empty
    // text.
    EXPECT_FALSE(h.open("/dev/null"));
    EXPECT_EQ(h.general("Title"), "");
}

TEST(MediaInfoBinding, LaterCandidatesAreTriedInOrder) {
    TempDir emptyFolder;
    // The first candidate is absent and the second lacks entry points, so the third is loaded, as
    // loadedFrom reports.
    MediaInfoLibrary lib({emptyFolder / "libmediainfo.so.0",
                          std::string(FAKE_MEDIAINFO_INCOMPLETE_DIR) + "/libmediainfo.so.0",
                          std::string(FAKE_MEDIAINFO_DIR) + "/libmediainfo.so.0"});
    EXPECT_TRUE(lib.available());
    EXPECT_EQ(lib.loadedFrom(), std::string(FAKE_MEDIAINFO_DIR) + "/libmediainfo.so.0");
}

TEST(MediaInfoBinding, DefaultSearchListFindsTheSystemLibrary) {
    auto list = MediaInfoLibrary::defaultCandidates();
    ASSERT_GE(list.size(), 2u);
    // The first entry is a full path. The bare name that follows is left to the dynamic loader's
    // own search.
    EXPECT_EQ(std::filesystem::path(list[0]).filename(), "libmediainfo.so.0");
    EXPECT_EQ(list[1], "libmediainfo.so.0");
    for (const auto& c : list) {
        // Never relative to the working folder.
        EXPECT_TRUE(c == "libmediainfo.so.0" || c.front() == '/') << c;
    }
    EXPECT_NE(std::find(list.begin(), list.end(), "/usr/lib64/libmediainfo.so.0"), list.end());
}

TEST(MediaInfoBinding, LoadedExactlyOnceUnderConcurrency) {
    TempDir tmp;
    makeColourChangeVideo(tmp / "clip.mkv", "-metadata title=Once");
    MediaInfoLibrary lib(MediaInfoLibrary::defaultCandidates());
    std::atomic<int> named{0};
    std::vector<std::thread> threads;
    // Eight threads each open their own Handle at once. They share one load, and every one reads
    // the title.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            MediaInfoLibrary::Handle h(lib);
            h.option("Internet", "No");
            if (h.open(tmp / "clip.mkv") && h.general("Title") == "Once") ++named;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(lib.loadCount(), 1);
    EXPECT_EQ(named.load(), 8);
}

}  // namespace
}  // namespace tvf
