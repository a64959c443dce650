/*
 * Tests the audio side of TVFAVMetadataReader::metadataForFileUrl and the cover extractors it
 * draws on. Most cases make a short tone with ffmpeg through makeMedia, write tags into it with
 * TagLib, then read back the record. The record holds the base keys every file gets, a name and
 * length from the tags, avm when the file could be parsed, and a thumbnail when a cover was found.
 * Fixtures hold a 200x100 blue picture and a 100x200 red one, blue first, so the thumbnail's shape
 * and colour show which picture was chosen. Bad, empty, missing and non-media files show what the
 * reader falls back to.
 */
#include <aifffile.h>
#include <apefile.h>
#include <apetag.h>
#include <asffile.h>
#include <attachedpictureframe.h>
#include <fcntl.h>
#include <flacfile.h>
#include <flacpicture.h>
#include <gtest/gtest.h>
#include <id3v2tag.h>
#include <mpegfile.h>
#include <sys/stat.h>
#include <trueaudiofile.h>
#include <utime.h>
#include <vorbisfile.h>
#include <wavfile.h>
#include <wavpackfile.h>
#include <xiphcomment.h>

#include <filesystem>
#include <functional>

#include "media/av_metadata_reader.h"
#include "media/cover_extractors.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace tvf {
namespace {

using R = TVFAVMetadataReader;
using test::TempDir;

// The length is passed explicitly, so zero bytes inside the string (as in the APE cover values)
// are kept.
TagLib::ByteVector bv(const std::string& s) {
    return TagLib::ByteVector(s.data(), static_cast<unsigned int>(s.size()));
}

TagLib::ID3v2::AttachedPictureFrame* apic(const std::string& png,
                                          TagLib::ID3v2::AttachedPictureFrame::Type type) {
    // The frame is returned bare; the ID3v2 tag's addFrame takes ownership of it.
    auto* frame = new TagLib::ID3v2::AttachedPictureFrame;
    frame->setMimeType("image/png");
    frame->setType(type);
    frame->setPicture(bv(png));
    return frame;
}

// Ownership passes to the FLAC file through addPicture; the Ogg case instead holds the picture in
// a unique_ptr, because only its rendered bytes are used.
TagLib::FLAC::Picture* flacPicture(const std::string& png) {
    auto* pic = new TagLib::FLAC::Picture;
    pic->setMimeType("image/png");
    pic->setType(TagLib::FLAC::Picture::FrontCover);
    pic->setData(bv(png));
    return pic;
}

// The blue picture comes first in every fixture that holds two.
const std::string& bluePng() {
    // Built once and kept for the process, so every case compares against the same bytes.
    static const std::string png = test::solidPng(200, 100, test::kBlue);
    return png;
}
const std::string& redPng() {
    static const std::string png = test::solidPng(100, 200, test::kRed);
    return png;
}

// The blue back cover goes in before the red front cover, so a reader that picks by type would
// return red, while one that takes the first picture returns blue.
void addApics(TagLib::ID3v2::Tag* tag) {
    tag->addFrame(apic(bluePng(), TagLib::ID3v2::AttachedPictureFrame::BackCover));
    tag->addFrame(apic(redPng(), TagLib::ID3v2::AttachedPictureFrame::FrontCover));
}

// With the zero byte the value is a file name, a zero byte and then the PNG; without it the value
// holds only the name and no picture.
std::string apeCoverValue(bool withZero) {
    return withZero ? std::string("cover.png") + '\0' + bluePng() : std::string("cover.png");
}

// lavfi is the ffmpeg source filter, options extra ffmpeg flags, tag an optional step run on the
// made file before it is read, and expectCover whether a thumbnail must result.
struct CoverCase {
    const char* name;
    const char* file;
    const char* lavfi;
    const char* options;
    std::function<void(const std::string&)> tag;
    bool expectCover;
};

TEST(AudioMetadata, CoversComeFromTheRightTagOfEachFormat) {
    TempDir tmp;
    const CoverCase cases[] = {
        {"mp3, two pictures, back cover first", "two.mp3", "sine=d=1", "",
         [](const std::string& p) {
             TagLib::MPEG::File f(p.c_str());
             addApics(f.ID3v2Tag(true));
             f.save(TagLib::MPEG::File::ID3v2);
         },
         true},
        {"mp3, only an APE cover", "ape.mp3", "sine=d=1", "-write_id3v2 0",
         [](const std::string& p) {
             TagLib::MPEG::File f(p.c_str());
             // The -write_id3v2 0 option keeps ffmpeg from writing an ID3v2 tag, so this APE tag
             // is the only place a cover can be found.
             f.APETag(true)->setData("COVER ART (FRONT)", bv(apeCoverValue(true)));
             f.save(TagLib::MPEG::File::APE);
         },
         true},
        {"mp3, APE cover without zero byte", "apenozero.mp3", "sine=d=1", "-write_id3v2 0",
         [](const std::string& p) {
             TagLib::MPEG::File f(p.c_str());
             f.APETag(true)->setData("COVER ART (FRONT)", bv(apeCoverValue(false)));
             f.save(TagLib::MPEG::File::APE);
         },
         false},
        {"mp3 without pictures", "plain.mp3", "sine=d=1", "", nullptr, false},
        {"flac, no picture block, ID3v2 picture", "id3.flac", "sine=d=1", "",
         [](const std::string& p) {
             TagLib::FLAC::File f(p.c_str());
             addApics(f.ID3v2Tag(true));
             f.save();
         },
         true},
        {"flac picture block", "block.flac", "sine=d=1", "",
         [](const std::string& p) {
             TagLib::FLAC::File f(p.c_str());
             f.addPicture(flacPicture(bluePng()));
             f.addPicture(flacPicture(redPng()));
             f.save();
         },
         true},
        {"ogg vorbis picture", "pic.ogg", "sine=d=1", "-c:a libvorbis",
         [](const std::string& p) {
             TagLib::Ogg::Vorbis::File f(p.c_str());
             std::unique_ptr<TagLib::FLAC::Picture> pic(flacPicture(bluePng()));
             // The picture is stored the way Vorbis comments carry it: a rendered FLAC picture
             // block in base64.
             f.tag()->addField("METADATA_BLOCK_PICTURE", TagLib::String(pic->render().toBase64()),
                               true);
             f.save();
         },
         true},
        {"ogg vorbis picture with a line break", "nl.ogg", "sine=d=1", "-c:a libvorbis",
         [](const std::string& p) {
             TagLib::Ogg::Vorbis::File f(p.c_str());
             std::unique_ptr<TagLib::FLAC::Picture> pic(flacPicture(bluePng()));
             TagLib::ByteVector b64 = pic->render().toBase64();
             std::string text(b64.data(), b64.size());
             // A newline at position 76 breaks the base64 the way a line-wrapping encoder would;
             // the case expects no cover, so wrapped base64 is not decoded.
             text.insert(76, "\n");
             f.tag()->addField("METADATA_BLOCK_PICTURE", TagLib::String(text), true);
             f.save();
         },
         false},
        {"ogg vorbis legacy COVERART", "legacy.ogg", "sine=d=1", "-c:a libvorbis",
         [](const std::string& p) {
             TagLib::Ogg::Vorbis::File f(p.c_str());
             TagLib::ByteVector b64 = bv(bluePng()).toBase64();
             // The older COVERART field, holding raw base64 PNG, is not read, so this case expects
             // no cover.
             f.tag()->addField("COVERART", TagLib::String(b64), true);
             f.save();
         },
         false},
        {"m4a covr", "cov.m4a", "sine=d=1", "-c:a aac", nullptr, true},
        {"wavpack APE cover", "cov.wv", "sine=d=1", "-c:a wavpack",
         [](const std::string& p) {
             TagLib::WavPack::File f(p.c_str());
             f.APETag(true)->setData("COVER ART (FRONT)", bv(apeCoverValue(true)));
             f.save();
         },
         true},
        {"aiff ID3v2 picture", "cov.aiff", "sine=d=1", "",
         [](const std::string& p) {
             TagLib::RIFF::AIFF::File f(p.c_str());
             addApics(f.tag());
             f.save();
         },
         true},
        {"true audio ID3v2 picture", "cov.tta", "sine=d=1", "-c:a tta",
         [](const std::string& p) {
             TagLib::TrueAudio::File f(p.c_str());
             addApics(f.ID3v2Tag(true));
             f.save();
         },
         true},
        {"asf WM/Picture", "cov.wma", "sine=d=1", "-c:a wmav2",
         [](const std::string& p) {
             TagLib::ASF::File f(p.c_str());
             TagLib::ASF::Picture pic;
             pic.setMimeType("image/png");
             pic.setType(TagLib::ASF::Picture::FrontCover);
             pic.setPicture(bv(bluePng()));
             f.tag()->setAttribute("WM/Picture", TagLib::ASF::Attribute(pic));
             f.save();
         },
         true},
        {"wav with an ID3v2 picture gets none", "cov.wav", "sine=d=1", "",
         [](const std::string& p) {
             TagLib::RIFF::WAV::File f(p.c_str());
             // The WAV gets the same two pictures, yet the case expects no thumbnail, so no cover
             // is read from WAV files.
             addApics(f.ID3v2Tag());
             f.save();
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp / c.file;
        // This case has no tag step; ffmpeg itself muxes the PNG in as a stream marked
        // attached_pic, which becomes the m4a cover.
        if (std::string(c.file) == "cov.m4a") {
            test::writeBytes(tmp / "cover.png", bluePng());
            ASSERT_TRUE(test::runFfmpeg("-f lavfi -i sine=d=1 -i " + tmp / "cover.png" +
                                        " -map 0 -map 1 -c:a aac -c:v png -disposition:v "
                                        "attached_pic " +
                                        path));
        } else {
            test::makeMedia(path, c.lavfi, c.options);
        }
        if (c.tag) c.tag(path);

        // A plain path is accepted where the name says file URL.
        auto record = R::metadataForFileUrl(path);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["type"], "audio");
        EXPECT_EQ((*record)["avm"], true);
        EXPECT_EQ(record->contains("thumbnail"), c.expectCover);
        if (!c.expectCover) continue;
        Image thumb = test::thumbnailOf(*record);
        ASSERT_TRUE(thumb);
        // The blue 200x100 picture, whatever its picture type.
        EXPECT_EQ(thumb.width(), 130);
        EXPECT_EQ(thumb.height(), 65);
        EXPECT_TRUE(test::colourNear(thumb.rgbAt(65, 32), test::kBlue));
    }
}

// No encoder for Monkey's Audio or Musepack is at hand, but their covers
// live in an APE tag at the end of the file, which TagLib finds whatever the
// stream before it holds: a stub stream with a real tag behind it.
TEST(AudioMetadata, MonkeysAudioAndMusepackCoversComeFromTheirApeTags) {
    TempDir tmp;
    struct Case {
        const char* file;
        std::string stream;
        bool withZero;
    };
    // Each stub is a four-character header padded with zero bytes to 256 bytes, with the rendered
    // APE tag placed right after it.
    const Case cases[] = {
        {"cov.ape", std::string("MAC ") + std::string(252, '\0'), true},
        {"nozero.ape", std::string("MAC ") + std::string(252, '\0'), false},
        {"cov.mpc", std::string("MPCK") + std::string(252, '\0'), true},
        {"nozero.mpc", std::string("MPCK") + std::string(252, '\0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TagLib::APE::Tag tag;
        tag.setData("COVER ART (FRONT)", bv(apeCoverValue(c.withZero)));
        TagLib::ByteVector rendered = tag.render();
        std::string path = tmp / c.file;
        test::writeBytes(path, c.stream + std::string(rendered.data(), rendered.size()));
        auto record = R::metadataForFileUrl(path);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["type"], "audio");
        // Only values that hold the zero byte yield a thumbnail, as in the mp3 and WavPack cases.
        EXPECT_EQ(record->contains("thumbnail"), c.withZero);
        if (!c.withZero) continue;
        Image thumb = test::thumbnailOf(*record);
        ASSERT_TRUE(thumb);
        EXPECT_EQ(thumb.width(), 130);
        EXPECT_TRUE(test::colourNear(thumb.rgbAt(65, 32), test::kBlue));
    }
}

TEST(AudioMetadata, RecordKeysAndTypes) {
    TempDir tmp;
    std::string path = tmp / "tone.mp3";
    // The title tag becomes the name, and the three-second tone gives a length of 3, in whole
    // seconds.
    test::makeMedia(path, "sine=d=3", "-metadata title=\"A Tone\"");
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    const Json& r = *record;
    EXPECT_EQ(r["file"], path);
    EXPECT_EQ(r["type"], "audio");
    EXPECT_EQ(r["extension"], "mp3");
    EXPECT_TRUE(r["size"].is_number_integer());
    // size is the byte size on disk, stored as an integer.
    EXPECT_EQ(r["size"].get<int64_t>(), static_cast<int64_t>(std::filesystem::file_size(path)));
    EXPECT_TRUE(r["created"].is_number_integer());
    EXPECT_EQ(r["name"], "A Tone");
    EXPECT_EQ(r["avm"], true);
    ASSERT_TRUE(r["length"].is_number_integer());
    EXPECT_EQ(r["length"].get<int>(), 3);
    EXPECT_FALSE(r.contains("thumbnail"));
}

TEST(AudioMetadata, UntitledFileIsNamedAfterItselfKeepingTheExtensionCase) {
    TempDir tmp;
    std::string path = tmp / "Song.MP3";
    test::makeMedia(path, "sine=d=1", "-f mp3");
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    // Without a title the name is the file name, and the extension keeps its case, "MP3" not
    // "mp3".
    EXPECT_EQ((*record)["extension"], "MP3");
    EXPECT_EQ((*record)["name"], "Song.MP3");
    EXPECT_EQ((*record)["avm"], true);
}

TEST(AudioMetadata, CreatedIsTheBirthTimeWhereRecordedElseTheModificationTime) {
    TempDir tmp;
    std::string path = tmp / "old.mp3";
    test::makeMedia(path, "sine=d=1");
    struct utimbuf times {
        978307200, 978307200  // 2001-01-01
    };
    // Setting both access and modification times back makes the modification time differ from any
    // birth time the fresh file has.
    ASSERT_EQ(utime(path.c_str(), &times), 0);
    struct statx stx {};
    ASSERT_EQ(statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx), 0);
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    // Where the filesystem records a birth time, created is that time, which is later than the
    // backdated modification time; otherwise created falls back to the modification time.
    if (stx.stx_mask & STATX_BTIME) {
        EXPECT_EQ((*record)["created"].get<int64_t>(), stx.stx_btime.tv_sec);
        EXPECT_GT((*record)["created"].get<int64_t>(), 978307200);
    } else {
        EXPECT_EQ((*record)["created"].get<int64_t>(), 978307200);
    }
}

TEST(AudioMetadata, BadFilesStillGetTheBaseRecord) {
    TempDir tmp;
    test::makeMedia(tmp / "good.mp3", "sine=d=2");
    std::string good = test::readBytes(tmp / "good.mp3");
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"zeros.mp3", std::string(8192, '\0')},
        {"empty.mp3", ""},
        {"empty.flac", ""},
        {"lies.flac", good},  // mp3 content behind a flac name
        {"cut.ogg", "OggS" + std::string(60, '\x01')},
        {"truncated.m4a", std::string("\0\0\0\x20"
                                      "ftypM4A ",
                                      12)},
    };
    const std::vector<std::string> baseKeys = {"file", "type", "extension", "size", "created"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = tmp / c.name;
        test::writeBytes(path, c.content);
        // err starts with a non-zero code, so the test can see that a successful read resets it to
        // 0.
        TVFError err(5, "x", "y");
        auto record = R::metadataForFileUrl(path, &err);
        ASSERT_TRUE(record);
        EXPECT_EQ(err.code, 0);
        for (const auto& k : baseKeys) EXPECT_TRUE(record->contains(k)) << k;
        // size is the real byte count, even when the content cannot be parsed.
        EXPECT_EQ((*record)["size"].get<int64_t>(), static_cast<int64_t>(c.content.size()));
        EXPECT_FALSE(record->contains("thumbnail"));
        // A file that could not be parsed as media keeps only the five base keys; a file TagLib
        // does open may add avm and more.
        if (!record->contains("avm")) {
            EXPECT_EQ(record->size(), baseKeys.size());
        }
    }
    // Half an mp3 still plays: whatever TagLib makes of it, nothing breaks.
    test::writeBytes(tmp / "half.mp3", good.substr(0, good.size() / 2));
    // Only the presence of a record is checked, whatever its fields.
    EXPECT_TRUE(R::metadataForFileUrl(tmp / "half.mp3"));
}

TEST(AudioMetadata, UnparsableTagGivesTheFiveKeyRecord) {
    TempDir tmp;
    // TagLib takes almost anything named .mp3; a FLAC without its marker it
    // cannot open.
    std::string path = tmp / "noise.flac";
    test::writeBytes(path, std::string(8192, '\0'));
    auto record = R::metadataForFileUrl(path);
    ASSERT_TRUE(record);
    // Five keys: file, type, extension, size and created, with no name or avm.
    EXPECT_EQ(record->size(), 5u);
    EXPECT_FALSE(record->contains("name"));
    EXPECT_FALSE(record->contains("avm"));
    EXPECT_EQ((*record)["type"], "audio");
}

TEST(AudioMetadata, MissingOrNonMediaFilesGiveNoRecord) {
    TempDir tmp;
    TVFError err;
    EXPECT_FALSE(R::metadataForFileUrl(tmp / "missing.mp3", &err));
    // A missing file gives no record and reports the system error ENOENT.
    EXPECT_EQ(err.code, ENOENT);

    test::writeBytes(tmp / "notes.txt", "hello");
    err = TVFError(5, "x", "y");
    EXPECT_FALSE(R::metadataForFileUrl(tmp / "notes.txt", &err));
    // A non-media extension gives no record and clears the error, since nothing failed.
    EXPECT_EQ(err.code, 0);

    // A named pipe would block whoever opens it: it is not examined.
    ASSERT_EQ(mkfifo((tmp / "pipe.mp3").c_str(), 0600), 0);
    EXPECT_FALSE(R::metadataForFileUrl(tmp / "pipe.mp3"));
    std::filesystem::create_directory(tmp / "folder.mp3");
    // A folder with an audio name gives no record either.
    EXPECT_FALSE(R::metadataForFileUrl(tmp / "folder.mp3"));
}

TEST(AudioMetadata, TagsAreOnlyRead) {
    TempDir tmp;
    std::string path = tmp / "two.mp3";
    test::makeMedia(path, "sine=d=1");
    {
        TagLib::MPEG::File f(path.c_str());
        addApics(f.ID3v2Tag(true));
        f.save(TagLib::MPEG::File::ID3v2);
    }
    std::string before = test::readBytes(path);
    auto mtime = std::filesystem::last_write_time(path);
    ASSERT_TRUE(R::metadataForFileUrl(path));
    EXPECT_EQ(test::readBytes(path), before);
    // Reading must not write to the file: its content and its modification time stay as they were.
    EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
}

TEST(CoverExtractors, NullAndEmptyTagsGiveNothing) {
    // Every extractor accepts a null pointer and returns nothing.
    EXPECT_FALSE(extractImageDataFromID3V2Tags(nullptr));
    EXPECT_FALSE(extractImageDataFromAPETags(nullptr));
    EXPECT_FALSE(extractImageDataFromMP4Tags(nullptr));
    EXPECT_FALSE(extractImageDataFromASFTags(nullptr));
    EXPECT_FALSE(extractImageDataFromFLACFile(nullptr));
    EXPECT_FALSE(extractImageDataFromOggXiphCommentTag(nullptr));
    TagLib::ID3v2::Tag id3;
    EXPECT_FALSE(extractImageDataFromID3V2Tags(&id3));
    TagLib::APE::Tag ape;
    ape.setData("COVER ART (FRONT)", bv(std::string("name.jpg") + '\0'));
    // An APE value holding only a name and the zero byte gives an empty picture rather than none;
    // a value without the zero byte gives none at all.
    EXPECT_EQ(extractImageDataFromAPETags(&ape), std::string());
    ape.setData("COVER ART (FRONT)", bv("no zero byte"));
    EXPECT_FALSE(extractImageDataFromAPETags(&ape));
    TagLib::Ogg::XiphComment xiph;
    EXPECT_FALSE(extractImageDataFromOggXiphCommentTag(&xiph));
}

TEST(CoverExtractors, FirstAttachedPictureWinsWhateverItsType) {
    TagLib::ID3v2::Tag tag;
    addApics(&tag);
    // The blue back cover is returned even though a front cover follows it, so the first picture
    // wins whatever its type.
    EXPECT_EQ(extractImageDataFromID3V2Tags(&tag), bluePng());
}

}  // namespace
}  // namespace tvf
