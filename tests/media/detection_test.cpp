/*
 * Tests how TVFAVMetadataReader decides whether a file is audio, video or neither, and also its
 * cache-folder setup and folder listing. Per the expected answers, detection runs in order:
 * extensions that are never media, then extensions mapped straight to a type, then the type
 * database by extension, and last a libmagic test of the file's opening bytes. The Detection
 * fixture makes real MP3, MP4, Matroska and WAV content once per suite and keeps it as bytes. Each
 * test then writes copies into its own temporary folder through put().
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "media/av_metadata_reader.h"
#include "media_fixtures.h"
#include "test_support.h"

namespace tvf {
namespace {

using test::TempDir;
using R = TVFAVMetadataReader;
using Type = std::optional<std::string>;
const Type kAudio = std::string("audio");
const Type kVideo = std::string("video");

// Real content for the detection tests, made once per test program.
class Detection : public ::testing::Test {
  protected:
    // Content is made once per suite and kept as strings; the files in dir_ stay until
    // TearDownTestSuite deletes the folder.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        test::makeMedia(*dir_ / "tone.mp3", "sine=d=1");
        test::makeMedia(*dir_ / "clip.mp4", "testsrc=d=1:s=64x48:r=5", "-pix_fmt yuv420p");
        test::makeMedia(*dir_ / "tone.mkv", "sine=d=1", "-c:a libvorbis");
        test::makeMedia(*dir_ / "tone.wav", "sine=d=1");
        mp3_ = test::readBytes(*dir_ / "tone.mp3");
        mp4_ = test::readBytes(*dir_ / "clip.mp4");
        mkv_ = test::readBytes(*dir_ / "tone.mkv");
        wav_ = test::readBytes(*dir_ / "tone.wav");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // Creates parent folders first, so names with slashes such as "no/such" work; a name written
    // twice in one test overwrites the earlier file.
    std::string put(const std::string& name, const std::string& bytes) {
        std::string p = tmp_ / name;
        std::filesystem::create_directories(std::filesystem::path(p).parent_path());
        test::writeBytes(p, bytes);
        return p;
    }

    static TempDir* dir_;
    static std::string mp3_, mp4_, mkv_, wav_;
    // A fresh folder per test instance, so no test sees another's files.
    TempDir tmp_;
};
TempDir* Detection::dir_ = nullptr;
std::string Detection::mp3_, Detection::mp4_, Detection::mkv_, Detection::wav_;

TEST_F(Detection, ChainDecidesInOrderAndStopsAtTheFirstAnswer) {
    struct Case {
        const char* name;
        // Binds to the static content strings or to the local garbage, both of which outlive the
        // loop that reads the cases.
        const std::string& content;
        Type expected;
    };
    // The repeated single byte gives a file that is not media by content, so rows using it are
    // decided by name or not at all.
    const std::string garbage(4096, '\x5a');
    const Case cases[] = {
        // Never media, whatever they hold, in any case of extension.
        {"cover.JPG", mp3_, std::nullopt},
        {"rip.ACCURIP", mp3_, std::nullopt},
        {"album.cue", mp3_, std::nullopt},
        {"info.txt", mp3_, std::nullopt},
        {"x.Log", mp3_, std::nullopt},
        {"list.M3U", mp3_, std::nullopt},
        {"a.PNG", mp4_, std::nullopt},
        {"doc.pdf", mp4_, std::nullopt},
        // Decided by name alone, also against the content.
        {"clip.mp4", garbage, kVideo},
        {"CLIP.MP4", mp3_, kVideo},
        {"song.wv", garbage, kAudio},
        {"song.WV", mp4_, kAudio},
        // The type database by name.
        {"tune.mp3", garbage, kAudio},
        {"Song.MP3", garbage, kAudio},
        {"film.avi", garbage, kVideo},
        {"film.mkv", garbage, kVideo},
        {"readme.html", garbage, std::nullopt},
        {"page.html", mp3_, kAudio},  // known, not media: the content decides
        // Content only.
        {"noextension", mp3_, kAudio},
        {"movie_without_ext", mp4_, kVideo},
        {"sound.bin", wav_, kAudio},
        {"matroska_without_ext", mkv_, std::nullopt},  // video/x-matroska is in neither set
        {"just_bytes", garbage, std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Each case gets its own file name, so no case reads another's content.
    for (const auto& c : cases) {
        std::string p = put(c.name, c.content);
        EXPECT_EQ(R::avFileTypeForFileUrl(p), c.expected) << c.name;
    }
}

TEST_F(Detection, NameTestsNeverOpenTheFile) {
    // The file does not exist: only tests that do not read it can answer.
    const std::string missing = tmp_ / "no/such/folder/";
    EXPECT_EQ(R::avFileTypeForFileUrl(missing + "clip.mp4"), kVideo);
    EXPECT_EQ(R::avFileTypeForFileUrl(missing + "song.wv"), kAudio);
    EXPECT_EQ(R::avFileTypeForFileUrl(missing + "cover.JPG"), std::nullopt);
    EXPECT_EQ(R::avFileTypeForFileUrl(missing + "no_extension"), std::nullopt);
    EXPECT_TRUE(R::noAVFileByExt(missing + "rip.AccuRip"));
    EXPECT_FALSE(R::noAVFileByExt(missing + "tune.mp3"));
    // "jpg" has no dot, so it is a bare name with no extension and is not excluded.
    EXPECT_FALSE(R::noAVFileByExt(missing + "jpg"));  // a name, not an extension
}

TEST_F(Detection, TypeDatabaseAnswersOnlyWhatItKnows) {
    EXPECT_EQ(R::UTIForUrl("/x/a.mp3"), std::string("audio/mpeg"));
    TVFError err;
    // A name with no extension gives no type and must set a nonzero error code.
    EXPECT_EQ(R::UTIForUrl("/x/no_extension", &err), std::nullopt);
    EXPECT_NE(err.code, 0);
    EXPECT_EQ(R::avFileTypeByUTI("/x/a.flac"), kAudio);
    EXPECT_EQ(R::avFileTypeByUTI("/x/a.OGG"), kAudio);
    EXPECT_EQ(R::avFileTypeByUTI("/x/a.webm"), kVideo);
    EXPECT_EQ(R::avFileTypeByUTI("/x/a.zip"), std::nullopt);
    EXPECT_EQ(R::avFileTypeByUTI("/x/a.unknownext"), std::nullopt);
}

TEST_F(Detection, ContentTestMapsMimeTypesThroughTheFixedSets) {
    EXPECT_EQ(R::magicFileStr(), "/usr/lib/file/magic.mgc");
    EXPECT_EQ(R::avFileTypeByMagic(put("a", mp3_)), kAudio);
    EXPECT_EQ(R::avFileTypeByMagic(put("b", wav_)), kAudio);
    EXPECT_EQ(R::avFileTypeByMagic(put("c", mp4_)), kVideo);
    EXPECT_EQ(R::avFileTypeByMagic(put("d", mkv_)), std::nullopt);
    // A missing file gives no answer rather than failing.
    EXPECT_EQ(R::avFileTypeByMagic(tmp_ / "missing"), std::nullopt);
}

// Bytes this process has read through read(2) and its kin so far.
long long bytesReadSoFar() {
    // rchar counts bytes passed through read-family calls; 7 is the length of "rchar: ", and -1
    // means the field was not found.
    std::string io = test::readBytes("/proc/self/io");
    size_t at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

TEST_F(Detection, ContentTestReadsOnlyAPrefix) {
    // An MP3 followed by 16 MiB of text: the answer comes from the start,
    // and the rest is never read.
    std::string big = put("big", mp3_ + std::string(16 << 20, 'x'));
    // This first call takes any one-time setup cost outside the measured window.
    R::avFileTypeByMagic(put("warm", mp3_));  // first-use costs
    long long before = bytesReadSoFar();
    ASSERT_GE(before, 0);
    EXPECT_EQ(R::avFileTypeByMagic(big), kAudio);
    long long read = bytesReadSoFar() - before;
    auto dbSize = static_cast<long long>(std::filesystem::file_size(R::magicFileStr()));
    // The bound is the database size, plus the prefix, plus 4096 bytes of slack. Reading all 16
    // MiB, about 16.8 million bytes, would exceed it by far.
    EXPECT_LE(read, dbSize + static_cast<long long>(kMagicPrefixBytes) + 4096) << read;
    // The prefix is what libmagic would judge: media found in it still counts.
    EXPECT_EQ(R::avFileTypeByMagic(put("named", mp3_ + std::string(1 << 20, '\0'))), kAudio);
}

TEST_F(Detection, MissingMagicDatabaseOnlyLosesTheContentTest) {
    // This database path does not exist.
    std::string noDb = tmp_ / "nowhere/magic.mgc";
    std::string mp3 = put("noextension", mp3_);
    // Without a database the content test answers nothing; with the default path the same file is
    // audio.
    EXPECT_EQ(R::avFileTypeByMagic(mp3, noDb), std::nullopt);
    EXPECT_EQ(R::avFileTypeByMagic(mp3, R::magicFileStr()), kAudio);
    // The name tests do not need it.
    EXPECT_EQ(R::avFileTypeForFileUrl(put("named.mp3", mp3_)), kAudio);
}

TEST_F(Detection, ConcurrentDetectionGivesTheSameAnswers) {
    // "e.avi" is empty yet video by name alone; "c.cue" is excluded despite holding MP3 bytes.
    std::vector<std::pair<std::string, Type>> files = {{put("a", mp3_), kAudio},
                                                       {put("b", mp4_), kVideo},
                                                       {put("c.cue", mp3_), std::nullopt},
                                                       {put("d", mkv_), std::nullopt},
                                                       {put("e.avi", ""), kVideo}};
    // Atomic, because all 8 threads increment it; 8 threads × 10 rounds × 5 files make 400 calls.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 10; ++round) {
                for (const auto& [path, expected] : files) {
                    if (R::avFileTypeForFileUrl(path) != expected) ++wrong;
                }
            }
        });
    }
    // All threads must finish before the count is read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(MetadataReader, MakesItsThumbsFolderOrIsNotMade) {
    TempDir tmp;
    // Creates both the nested cache folder and its "thumbs" subfolder.
    auto reader = TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "cache/deeper");
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->cacheDirectory(), tmp / "cache/deeper");
    EXPECT_EQ(reader->thumbsDirectory(), tmp / "cache/deeper/thumbs");
    EXPECT_TRUE(std::filesystem::is_directory(reader->thumbsDirectory()));

    test::writeBytes(tmp / "a_file", "x");
    // A regular file cannot serve as the cache folder, so no reader is made.
    EXPECT_EQ(TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "a_file"), nullptr);
}

TEST(FolderWalk, ListsFilesSkipsHiddenEntriesAndDoesNotFollowLinks) {
    namespace fs = std::filesystem;
    TempDir tmp;
    TempDir outside;
    const std::string root = tmp / "downloads";
    // Only a.mp3, b/c.avi and b/d/e.txt should be listed from these. Dot-names are skipped, as are
    // files inside dot-folders and names listed in a ".hidden" file.
    for (const char* f : {"a.mp3", ".hidden.mp3", "b/c.avi", "b/d/e.txt", ".incomplete/f.mp3",
                          ".resume/x.resume", "b/.secret/g.mp3", "listed.mp3", "b/also.mkv"}) {
        fs::create_directories(fs::path(root + "/" + f).parent_path());
        test::writeBytes(root + "/" + f, "x");
    }
    // A folder's ".hidden" file names entries to leave out, one per line; b's has no trailing
    // newline and must still work.
    test::writeBytes(root + "/.hidden", "listed.mp3\n");
    test::writeBytes(root + "/b/.hidden", "also.mkv");
    fs::create_directories(outside / "linked");
    test::writeBytes(outside / "linked/inside.mp3", "x");
    // The link to a folder is listed as an entry, but inside.mp3 behind it is not.
    fs::create_directory_symlink(outside / "linked", root + "/dirlink");
    fs::create_symlink(root + "/a.mp3", root + "/filelink.mp3");
    fs::create_directories(root + "/empty");

    auto reader = TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "cache");
    ASSERT_NE(reader, nullptr);
    auto files = reader->fileURLsForPath(root);
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = {root + "/a.mp3", root + "/b/c.avi", root + "/b/d/e.txt",
                                         root + "/dirlink", root + "/filelink.mp3"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    // A missing root and an empty folder both give an empty list.
    EXPECT_TRUE(reader->fileURLsForPath(tmp / "missing").empty());
    EXPECT_TRUE(reader->fileURLsForPath(root + "/empty").empty());
}

}  // namespace
}  // namespace tvf
