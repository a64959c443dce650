// The media helper process: what it answers, how it is confined, and that a
// helper that crashes, hangs or talks nonsense costs one file's metadata only.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "media/media_helper_client.h"
#include "media/media_helper_protocol.h"
#include "media/play_list.h"
#include "media_fixtures.h"
#include "system/log.h"
#include "system/log_files.h"
#include "test_support.h"

namespace tvf {
namespace {

using test::TempDir;

// MEDIA_HELPER_TEST_PATH is a build-time macro naming the helper built for tests. The 20 s default
// leaves slow machines room, and callers that want a hang noticed quickly pass a shorter timeout.
MediaHelperClient::Options testHelper(
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    MediaHelperClient::Options o;
    o.helperPath = MEDIA_HELPER_TEST_PATH;
    o.timeout = timeout;
    o.maxHelpers = 2;
    return o;
}

TEST(MediaHelperProtocol, RequestsRoundTripAndNonsenseIsRefused) {
    // A request goes out as one line ending in a newline, and the parser takes the line without
    // that newline. A path with a space must survive the round trip.
    auto line = encodeMediaHelperRequest({"/a/b c.mp3", std::string("audio")});
    ASSERT_EQ(line.back(), '\n');
    auto back = parseMediaHelperRequest(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path, "/a/b c.mp3");
    EXPECT_EQ(back->type, std::string("audio"));
    // The inputs refused here are: empty text, non-objects, a missing or relative path, a
    // non-string path, and the type "image", which is not one the helper answers for.
    for (const char* bad : {"", "[]", "{}", "{\"path\": \"relative\"}", "{\"path\": 5}",
                            "{\"path\": \"/x\", \"type\": \"image\"}", "not json"}) {
        EXPECT_FALSE(parseMediaHelperRequest(bad)) << bad;
    }
}

TEST(MediaHelperProtocol, AnswersAreCheckedKeyByKey) {
    // The result is a nested optional. The outer one is empty for a malformed answer, and the
    // inner one is empty for a well-formed answer saying the file is not media.
    EXPECT_EQ(parseMediaHelperType("{\"type\":\"video\"}"), std::optional<std::string>("video"));
    auto notMedia = parseMediaHelperType("{\"type\":null}");
    ASSERT_TRUE(notMedia);
    EXPECT_FALSE(*notMedia);
    for (const char* bad :
         {"", "{}", "{\"type\":\"image\"}", "{\"type\":1}", "{\"type\":null,\"x\":1}", "[1]"}) {
        EXPECT_FALSE(parseMediaHelperType(bad)) << bad;
    }
    // Forty characters is the length of a hex SHA-1 digest. The thumbnail fields appear together
    // here, as the accepted form needs.
    const std::string sha(40, 'a');
    const std::string good =
        "{\"reader\":{\"avm\":true,\"name\":\"n\",\"length\":\"90\","
        "\"thumbnail\":\"data:image/png;base64,AAAA\",\"thumbnailSha1\":\"" +
        sha + "\",\"thumbnailWidth\":130.0,\"thumbnailHeight\":73.0}}";
    auto reader = parseMediaHelperReader(good);
    ASSERT_TRUE(reader && *reader);
    EXPECT_EQ((**reader)["length"], "90");
    // A null reader parses, but it carries no data.
    auto noData = parseMediaHelperReader("{\"reader\":null}");
    ASSERT_TRUE(noData);
    EXPECT_FALSE(*noData);
    // An integer length is accepted as well as a text one.
    EXPECT_TRUE(parseMediaHelperReader("{\"reader\":{\"avm\":true,\"length\":12}}"));
    // The refusals cover these cases: a missing or false "avm", an unknown key, a negative length
    // text, a fractional length, and a non-string name. They also cover a thumbnail without its
    // digest and size, a URL that is not a PNG data URL, an oversized width, a reader that is not
    // an object, and an extra top-level key.
    const std::string bad[] = {
        "{\"reader\":{}}",                                       // no "avm"
        "{\"reader\":{\"avm\":false}}",                          //
        "{\"reader\":{\"avm\":true,\"file\":\"/etc/passwd\"}}",  // not a reader key
        "{\"reader\":{\"avm\":true,\"length\":\"-1\"}}",         //
        "{\"reader\":{\"avm\":true,\"length\":1.5}}",            //
        "{\"reader\":{\"avm\":true,\"name\":[]}}",               //
        "{\"reader\":{\"avm\":true,\"thumbnail\":\"data:image/png;base64,AAAA\"}}",  // alone
        "{\"reader\":{\"avm\":true,\"thumbnail\":\"javascript:x\",\"thumbnailSha1\":\"" + sha +
            "\",\"thumbnailWidth\":1,\"thumbnailHeight\":1}}",
        "{\"reader\":{\"avm\":true,\"thumbnail\":\"data:image/png;base64,AAAA\","
        "\"thumbnailSha1\":\"" +
            sha + "\",\"thumbnailWidth\":1e9,\"thumbnailHeight\":1}}",
        "{\"reader\":[1,2]}",
        "{\"reader\":{\"avm\":true},\"more\":1}",
    };
    for (const auto& b : bad) EXPECT_FALSE(parseMediaHelperReader(b)) << b;
}

TEST(MediaHelper, AnswersTypeAndReaderDataInItsSandbox) {
    TempDir tmp;
    // "tune" has no extension, so only its content can mark it as audio.
    test::makeMedia(tmp / "tune", "sine=d=2", "-f mp3 -metadata title=Tone");
    test::writeBytes(tmp / "notes", std::string(5000, 'n'));
    // The test helper answers for this file name with a reader name describing what its sandbox
    // let it do. The file's content does not matter.
    test::writeBytes(tmp / "helper-sandbox.mp3", "x");
    MediaHelperClient client(testHelper());

    // std::nullopt means no type came from the name, so the helper must judge the content.
    auto tune = client.examine(tmp / "tune", std::nullopt);  // only the content tells
    EXPECT_EQ(tune.type, std::string("audio"));
    ASSERT_TRUE(tune.reader);
    EXPECT_EQ((*tune.reader)["name"], "Tone");
    EXPECT_EQ((*tune.reader)["length"], 2);

    auto notes = client.examine(tmp / "notes", std::nullopt);
    EXPECT_FALSE(notes.type);
    EXPECT_FALSE(notes.reader);

    auto probe = client.examine(tmp / "helper-sandbox.mp3", std::string("audio"));
    ASSERT_TRUE(probe.reader);
    // The expected name reports that socket and write were refused and read was allowed. The check
    // that follows confirms the write attempt left no file beside the probe.
    EXPECT_EQ((*probe.reader)["name"], "socket refused, write refused, read allowed");
    EXPECT_FALSE(std::filesystem::exists(tmp / "helper-sandbox.mp3.written"));
    EXPECT_EQ(client.failures(), 0u);
    // All three examinations went to one helper process. The answers that say "not media" did not
    // count as failures.
    EXPECT_EQ(client.starts(), 1u);  // one helper served all three
}

TEST(MediaHelper, AFailingHelperCostsOneFileAndTheScanGoesOn) {
    TempDir tmp;
    const std::string dl = tmp / "Downloads";
    std::filesystem::create_directories(dl);
    test::makeMedia(dl + "/first.mp3", "sine=d=1");
    test::makeMedia(dl + "/last.mkv", "color=blue:s=64x48:r=10:d=3", "-c:v mpeg4");
    // Each name makes the test helper misbehave in its own way. Copying a valid MP3 means only
    // that misbehaviour can explain the missing reader data.
    const char* bad[] = {"helper-abort.mp3", "helper-segv.mkv", "helper-hang.mp3",
                         "helper-garbage.mp4"};
    for (const char* name : bad) std::filesystem::copy_file(dl + "/first.mp3", dl + "/" + name);
    // Unknown to the name tests: a crash during the content test leaves no
    // type, so no record.
    std::filesystem::copy_file(dl + "/first.mp3", dl + "/helper-abort-unnamed");

    // Logging goes to a folder inside tmp, so the information lines can be read back below.
    configureLogging(tmp / "logs");
    // The 1.5 s timeout keeps the hang case short. The scan still has to finish every other file.
    MediaHelperClient client(testHelper(std::chrono::milliseconds(1500)));
    std::mutex m;
    std::map<std::string, Json> added;
    auto reader = TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "cache");
    // The list gets no cache. The lock keeps the map whole if records arrive from more than one
    // pool thread.
    TVFPlayList list(
        reader, nullptr,
        [&](const std::string& f, const std::vector<std::string>& args) {
            if (f != kPlayItemAddedFunction) return;
            auto record = jsonToDict(args.at(0));
            std::lock_guard lock(m);
            added[(*record)["file"].get<std::string>()] = *record;
        },
        WorkPool::shared(),
        [&](const std::string& path, const std::optional<std::string>& type) {
            return client.examine(path, type);
        });
    list.getPlayItemsFromPath(dl);
    list.waitUntilIdle();

    // There are six records: first.mp3, last.mkv and the four misbehaving names, which keep their
    // name-derived type. helper-abort-unnamed has no type and no record.
    ASSERT_EQ(added.size(), 6u);
    EXPECT_EQ(added[dl + "/first.mp3"]["avm"], true);
    EXPECT_EQ(added[dl + "/last.mkv"]["length"], "3");
    EXPECT_TRUE(added[dl + "/last.mkv"].contains("thumbnail"));
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        const Json& r = added[dl + "/" + name];
        EXPECT_EQ(r.size(), 5u);  // the base record
        EXPECT_EQ(r["file"], dl + "/" + name);
    }
    EXPECT_EQ(added.count(dl + "/helper-abort-unnamed"), 0u);
    // There are five failures: the four named files plus the unnamed one whose content test
    // crashed.
    EXPECT_EQ(client.failures(), 5u);

    // One information line per file the helper failed on.
    flushLogs();
    // The ordinary log file is found by its name for the current time.
    std::string log = test::readBytes(
        tmp / ("logs/" + logFileName(LogFileKind::Ordinary, std::chrono::system_clock::now())));
    // Logging is set back to an empty folder before TempDir removes tmp.
    configureLogging("");
    for (const char* name : bad) {
        EXPECT_NE(log.find("media helper"), std::string::npos);
        EXPECT_NE(log.find(std::string(name) + "; it is restarted"), std::string::npos) << log;
    }
    // A hang and an abort are logged with different wording, each naming the file.
    EXPECT_NE(log.find("did not answer in time on " + dl + "/helper-hang.mp3"), std::string::npos);
    EXPECT_NE(log.find("ended without an answer on " + dl + "/helper-abort.mp3"),
              std::string::npos);

    // The client goes on with new helpers.
    auto again = client.examine(dl + "/first.mp3", std::string("audio"));
    ASSERT_TRUE(again.reader);
    EXPECT_EQ((*again.reader)["avm"], true);
}

// The helper path points at nothing, so no helper can start.
TEST(MediaHelper, WithoutAHelperFilesKeepWhatTheirNamesTell) {
    TempDir tmp;
    test::makeMedia(tmp / "tune.mp3", "sine=d=1");
    MediaHelperClient::Options o = testHelper();
    o.helperPath = tmp / "no-such-helper";
    MediaHelperClient client(o);
    // The loop repeats the calls to show that each call still falls back the same way: the named
    // file keeps "audio" from its extension with no reader, and the unnamed one gets no type.
    // starts() stays 0 throughout.
    for (int i = 0; i < 3; ++i) {
        auto named = client.examine(tmp / "tune.mp3", std::string("audio"));
        EXPECT_EQ(named.type, std::string("audio"));
        EXPECT_FALSE(named.reader);
        EXPECT_FALSE(client.examine(tmp / "tune", std::nullopt).type);
    }
    EXPECT_EQ(client.starts(), 0u);
}

TEST(MediaHelper, RecordsAreTheSameAsExaminedInProcess) {
    TempDir tmp;
    const std::string dl = tmp / "Downloads";
    std::filesystem::create_directories(dl + "/album");
    test::makeMedia(dl + "/album/a.mp3", "sine=d=2", "-metadata title=Alpha");
    test::makeMedia(dl + "/album/b", "sine=d=1", "-f mp3");
    test::makeMedia(dl + "/clip.mkv", "color=red:s=160x90:r=10:d=3",
                    "-c:v mpeg4 -metadata title=Clip");
    test::writeBytes(dl + "/broken.flac", std::string(8192, '\0'));
    test::writeBytes(dl + "/readme", "just text");
    test::writeBytes(dl + "/cover.jpg", test::solidPng(10, 10, test::kRed));

    // Each scan gets its own list, map and lock. The key joins the page function with the file, so
    // a file announced by two functions keeps two entries.
    auto scan = [&](MediaExaminer examiner) {
        std::mutex m;
        std::map<std::string, std::string> added;
        auto reader = TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "cache");
        TVFPlayList list(
            reader, nullptr,
            [&](const std::string& f, const std::vector<std::string>& args) {
                std::lock_guard lock(m);
                auto record = jsonToDict(args.at(0));
                added[f + " " + (*record)["file"].get<std::string>()] = args.at(0);
            },
            WorkPool::shared(), std::move(examiner));
        list.getPlayItemsFromPath(dl);
        list.waitUntilIdle();
        return added;
    };
    auto inProcess = scan(examineInProcess);
    // An empty examiner makes the list use its own helper, which the comparison holds to the
    // in-process result record for record.
    auto inHelper = scan({});  // the program's way
    // There are four records: a.mp3, b (by content), clip.mkv and broken.flac with its base
    // record. readme is not media, and cover.jpg holds a PNG under an image name.
    EXPECT_EQ(inProcess.size(), 4u);
    EXPECT_EQ(inHelper, inProcess);
}

}  // namespace
}  // namespace tvf
