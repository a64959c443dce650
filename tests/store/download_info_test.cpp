#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "store/download_info.h"
#include "store/url.h"
#include "test_support.h"

namespace tvf {
namespace {

using Ptr = TVFDownloadInfo::Ptr;

// Parses the text and builds a record. The result is null when the text is not JSON or when no
// link can be found.
Ptr fromJson(const char* text) {
    return TVFDownloadInfo::initWithJsonStr(text);
}

// Stepping only one past each match, so overlapping occurrences are counted too.
size_t countOf(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// What a dictionary reads as; an empty optional in an expectation means
// "absent".
struct ReadCase {
    const char* json;
    std::string url;
    std::string origUrl;
    // Absent or blank categories read as "Other".
    std::string category = "Other";
    std::optional<std::string> name = std::nullopt;
    std::optional<std::string> hash = std::nullopt;
    std::optional<int32_t> id = std::nullopt;
    std::optional<int64_t> size = std::nullopt;
    uint64_t addConfirmed = 0;
    int32_t errCount = 0;
    bool badUrl = false;
    bool completed = false;
    size_t files = 0;  // 0: absent
};

TEST(DownloadInfo, ReadsDictionaries) {
    const ReadCase cases[] = {
        {.json = R"({"url": "  magnet:?xt=urn:btih:ab \n"})",
         .url = "magnet:?xt=urn:btih:ab",
         .origUrl = "magnet:?xt=urn:btih:ab"},
        {.json = R"({"file": "", "url": "https://h/t.torrent"})",
         .url = "https://h/t.torrent",
         .origUrl = "https://h/t.torrent"},
        {.json = R"({"file": " /tmp/a.torrent ", "url": "https://h/t.torrent"})",
         .url = "file:///tmp/a.torrent",
         .origUrl = "file:///tmp/a.torrent"},
        {.json = R"({"file": "/tmp/My Torrents/a b.torrent"})",
         .url = "file:///tmp/My%20Torrents/a%20b.torrent",
         .origUrl = "file:///tmp/My%20Torrents/a%20b.torrent"},
        {.json = R"({"file": "/tmp/a.torrent", "origUrl": " https://h/a.torrent "})",
         .url = "file:///tmp/a.torrent",
         .origUrl = "https://h/a.torrent"},
        {.json = R"({"url": "magnet:?x", "origUrl": "   "})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x"},
        {.json = R"({"url": "magnet:?x", "category": "   "})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x"},
        {.json = R"({"url": "magnet:?x", "category": " Movies ", "name": " N ", "hash": " h ",
                     "folder": "/d", "id": 7, "size": 123, "addConfirmed": 3, "completed": true,
                     "sid": 99})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x",
         .category = "Movies",
         .name = "N",
         .hash = "h",
         .id = 7,
         .size = 123,
         .addConfirmed = 3,
         .completed = true},
        {.json = R"({"url": "magnet:?x", "urlDwnErrCnt": 3, "badUrl": false})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x",
         .errCount = 3,
         .badUrl = true},
        {.json = R"({"url": "magnet:?x", "urlDwnErrCnt": 2})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x",
         .errCount = 2},
        {.json = R"({"url": "magnet:?x", "badUrl": true})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x",
         .badUrl = true},
        {.json = R"({"url": "magnet:?x", "files": null})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x"},
        {.json = R"({"url": "magnet:?x", "files": []})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x"},
        {.json = R"({"url": "magnet:?x", "files": [{"path": "A/a", "size": 1, "prio": 1},
                                                   {"path": "A/b", "size": 2, "prio": 0}]})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x",
         .files = 2},
        // Unexpected types are treated as absent.
        {.json = R"({"url": "magnet:?x", "name": 5, "hash": [1], "id": "7", "size": "big",
                     "addConfirmed": "3", "completed": "yes", "urlDwnErrCnt": "9",
                     "files": "x", "category": 7, "origUrl": 3, "file": {}})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x"},
        {.json = R"({"url": "magnet:?x", "files": [{"path": "a"}, 5]})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x"},
        // Out-of-range numbers are clamped, never overflowed.
        {.json = R"({"url": "magnet:?x", "id": 1e300, "size": -1e300, "urlDwnErrCnt": 1e20,
                     "addConfirmed": 1.5})",
         .url = "magnet:?x",
         .origUrl = "magnet:?x",
         .id = INT32_MAX,
         .size = INT64_MIN + 0,
         .addConfirmed = 1,
         .errCount = INT32_MAX,
         .badUrl = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        Ptr r = fromJson(c.json);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->torrentUrl(), c.url);
        EXPECT_EQ(r->origUrl(), c.origUrl);
        EXPECT_EQ(r->torrentCategory(), c.category);
        EXPECT_EQ(r->torrentName(), c.name);
        EXPECT_EQ(r->torrentHash(), c.hash);
        EXPECT_EQ(r->torrentId(), c.id);
        // That lowest value is what -1e300 clamps to.
        if (c.size == INT64_MIN) {
            // The lowest size is the "no size" mark; such a size is no size.
            EXPECT_FALSE(r->torrentSize());
        } else {
            EXPECT_EQ(r->torrentSize(), c.size);
        }
        EXPECT_EQ(r->addConfirmed(), c.addConfirmed);
        EXPECT_EQ(r->urlDwnErrCnt(), c.errCount);
        EXPECT_EQ(r->isBadUrl(), c.badUrl);
        EXPECT_EQ(r->isCompleted(), c.completed);
        EXPECT_EQ(r->files() ? r->files()->size() : 0u, c.files);
        // Reading never sets a session id or an error message, not even when "sid" is given.
        EXPECT_FALSE(r->torrentSessId());
        EXPECT_FALSE(r->errorMsg());
    }
}

// The list keeps the input order, and each entry its path, size and prio.
TEST(DownloadInfo, FilesKeepTheirOrderAndValues) {
    Ptr r = fromJson(R"({"url": "magnet:?x", "files": [{"path": "A/a", "size": 1, "prio": 1},
                                                        {"path": "A/b", "size": 2, "prio": 0}]})");
    ASSERT_TRUE(r && r->files());
    const auto& files = *r->files();
    EXPECT_EQ(files[0]->path(), "A/a");
    EXPECT_EQ(files[1]->path(), "A/b");
    EXPECT_EQ(files[1]->size(), 2);
    EXPECT_EQ(files[1]->prio(), 0);
}

// No usable link means a missing one, blank "file" and "url", a non-string "url", or a top-level
// array. Each gives a null record and exactly one error line.
TEST(DownloadInfo, NoLinkGivesNoRecordAndOneErrorLine) {
    const char* cases[] = {
        R"({"name": "x"})",
        R"({"name": "x", "file": "  ", "url": "\t"})",
        R"({"name": "x", "url": 5})",
        R"(["magnet:?x"])",
    };
    for (const char* json : cases) {
        testing::internal::CaptureStderr();
        Ptr r = fromJson(json);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r) << json;
        EXPECT_EQ(countOf(err, "missing url for TVFDownloadInfo, params = "), 1u) << err;
    }
    // The logged params are the compact JSON form, without the input's spaces.
    testing::internal::CaptureStderr();
    fromJson(R"({"name": "x"})");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(R"({"name":"x"})"), std::string::npos);
}

// Empty text, broken JSON and a bare number all return null without writing anything to stderr,
// unlike a dictionary with no link.
TEST(DownloadInfo, TextThatIsNotJsonGivesNoRecordAndNoLog) {
    for (const char* text : {"", "not json", "{\"url\":", "42"}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(fromJson(text)) << text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// Values 1, 3 and 4 count as confirmed. Only 0 asks for confirmation, and only 3 asks for the
// confirmation to be applied. 2 and 5 are none of these.
TEST(DownloadInfo, ConfirmationPredicates) {
    struct Case {
        uint64_t v;
        bool confirmed, shouldConfirm, shouldApply;
    } cases[] = {
        {0, false, true, false}, {1, true, false, false}, {2, false, false, false},
        {3, true, false, true},  {4, true, false, false}, {5, false, false, false},
    };
    TVFDownloadInfo r;
    for (const auto& c : cases) {
        r.setAddConfirmed(c.v);
        EXPECT_EQ(r.isAddConfirmed(), c.confirmed) << c.v;
        EXPECT_EQ(r.shouldConfirmTorrentAdd(), c.shouldConfirm) << c.v;
        EXPECT_EQ(r.shouldApplyAddConfirmation(), c.shouldApply) << c.v;
    }
    // Being in a session follows only from a session id being set.
    EXPECT_FALSE(r.inSession());
    r.setTorrentSessId(4);
    EXPECT_TRUE(r.inSession());
}

// The dictionary form has the same nine keys in the same order each time. Absent strings are
// written as "", and an absent size as 0. The id, error count, file list and error message are
// left out.
TEST(DownloadInfo, DictionaryFormHasExactlyNineEntries) {
    Ptr bare = fromJson(R"({"url": "magnet:?x", "id": 3, "urlDwnErrCnt": 5,
                            "files": [{"path": "a", "size": 1, "prio": 1}]})");
    ASSERT_TRUE(bare);
    bare->setErrorMsg("boom");
    EXPECT_EQ(toJsonStr(bare->toDictionary()),
              R"({"category":"Other","folder":"","hash":"","name":"","size":0,"addConfirmed":0,)"
              R"("url":"magnet:?x","origUrl":"magnet:?x","completed":false})");
    Ptr full = fromJson(R"({"file": "/t/a.torrent", "origUrl": "https://h/a", "category": "C",
                            "name": "N", "hash": "H", "folder": "/d", "size": 9,
                            "addConfirmed": 4, "completed": true})");
    ASSERT_TRUE(full);
    EXPECT_EQ(toJsonStr(full->toDictionary()),
              R"({"category":"C","folder":"/d","hash":"H","name":"N","size":9,"addConfirmed":4,)"
              R"("url":"file:///t/a.torrent","origUrl":"https://h/a","completed":true})");
}

// The archive keeps what the dictionary form holds. It drops the id, session id, file list, error
// count (and with it the bad-link mark), and the error message.
TEST(DownloadInfo, ArchiveKeepsTheSavedFieldsAndDropsTheOthers) {
    Ptr r = fromJson(R"({"file": "/t/a.torrent", "origUrl": "https://h/a", "category": "C",
                         "name": "N", "hash": "H", "folder": "/d", "size": 9, "id": 4,
                         "addConfirmed": 3, "completed": true, "urlDwnErrCnt": 7,
                         "files": [{"path": "a", "size": 1, "prio": 1}]})");
    ASSERT_TRUE(r);
    r->setErrorMsg("boom");
    r->setTorrentSessId(4);
    Ptr back = TVFDownloadInfo::initWithArchive(r->encodeArchive());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toDictionary(), r->toDictionary());
    EXPECT_FALSE(back->torrentId());
    EXPECT_FALSE(back->torrentSessId());
    EXPECT_FALSE(back->files());
    EXPECT_EQ(back->urlDwnErrCnt(), 0);
    EXPECT_FALSE(back->isBadUrl());
    EXPECT_FALSE(back->errorMsg());
}

// The time a download was added is kept with it; records of earlier lists
// have none (0), and nonsense reads as none.
TEST(DownloadInfo, ArchiveKeepsTheTimeTheDownloadWasAdded) {
    Ptr r = fromJson(R"({"url": "magnet:?xt=1"})");
    EXPECT_EQ(r->addedTime(), 0);
    // "added" is written only once a time is set, so a zero time leaves no key.
    EXPECT_FALSE(r->encodeArchive().contains("added"));
    r->setAddedTime(1700000000123);
    Json archived = r->encodeArchive();
    EXPECT_EQ(archived["added"], 1700000000123);
    Ptr back = TVFDownloadInfo::initWithArchive(archived);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->addedTime(), 1700000000123);
    // Not part of the nine entries of the dictionary form.
    EXPECT_FALSE(back->toDictionary().contains("added"));
    // A string, a negative number, null and an array are each read back as 0 rather than refusing
    // the record.
    for (const char* bad : {R"("soon")", "-5", "null", "[1]"}) {
        archived["added"] = Json::parse(bad);
        Ptr odd = TVFDownloadInfo::initWithArchive(archived);
        ASSERT_TRUE(odd) << bad;
        EXPECT_EQ(odd->addedTime(), 0) << bad;
    }
}

// Absent strings come back as "", the category as "Other" and the size as 0. Because the hash is
// empty, the key falls back to the link.
TEST(DownloadInfo, ArchiveOfARecordWithoutHashIsKeyedByItsLink) {
    Ptr r = fromJson(R"({"url": "magnet:?xt=1"})");
    Ptr back = TVFDownloadInfo::initWithArchive(r->encodeArchive());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->torrentHash(), "");
    EXPECT_EQ(back->torrentName(), "");
    EXPECT_EQ(back->torrentFolder(), "");
    EXPECT_EQ(back->torrentCategory(), "Other");
    EXPECT_EQ(back->torrentSize(), 0);
    EXPECT_EQ(back->torrentKey(), "magnet:?xt=1");
}

// Inside a record, a wrongly typed name reads as "" and a string size as 0, while true and 1 are
// read as 1 and as completed. A non-object, a "$class" other than the expected one, or an empty
// link gives no record. That last case writes an error line, which is captured only to keep the
// output quiet.
TEST(DownloadInfo, ArchiveReadingIsLenientInsideAndStrictAboutWhatItIs) {
    Ptr odd = TVFDownloadInfo::initWithArchive(Json::parse(
        R"({"url": "magnet:?x", "name": 5, "size": "9", "addConfirmed": true, "completed": 1})"));
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->torrentName(), "");
    EXPECT_EQ(odd->torrentSize(), 0);
    EXPECT_EQ(odd->addConfirmed(), 1u);
    EXPECT_TRUE(odd->isCompleted());
    EXPECT_FALSE(TVFDownloadInfo::initWithArchive(Json::array()));
    EXPECT_FALSE(TVFDownloadInfo::initWithArchive(
        Json::parse(R"({"$class": "Something", "url": "magnet:?x"})")));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(TVFDownloadInfo::initWithArchive(Json::parse(R"({"url": ""})")));
    testing::internal::GetCapturedStderr();
}

// The key is the hash when it is non-empty, otherwise the link. A record with neither has no key.
TEST(DownloadInfo, TorrentKeyIsTheHashOnceKnown) {
    Ptr r = fromJson(R"({"url": "magnet:?xt=1", "hash": ""})");
    EXPECT_EQ(r->torrentKey(), "magnet:?xt=1");
    r->setTorrentHash("abc");
    EXPECT_EQ(r->torrentKey(), "abc");
    TVFDownloadInfo empty;
    EXPECT_EQ(empty.torrentKey(), std::nullopt);
}

// Two records match when one's link equals the other's origUrl, or they share an id, a non-empty
// hash, an origUrl or a link. Empty hashes never match each other. Every case is checked both ways
// round, so the relation must give the same answer in either order.
TEST(DownloadInfo, SameIdentityTable) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {R"({"url": "magnet:?1", "origUrl": "https://o/1"})",
         R"({"url": "magnet:?2", "origUrl": "https://o/2"})", false},
        {R"({"url": "magnet:?1", "origUrl": "https://o/1"})",
         R"({"url": "https://o/1", "origUrl": "https://o/2"})", true},
        {R"({"url": "https://o/1", "origUrl": "https://o/2"})",
         R"({"url": "magnet:?1", "origUrl": "https://o/1"})", true},
        {R"({"url": "magnet:?1", "id": 4})", R"({"url": "magnet:?2", "id": 4})", true},
        {R"({"url": "magnet:?1", "id": 4})", R"({"url": "magnet:?2", "id": 5})", false},
        {R"({"url": "magnet:?1"})", R"({"url": "magnet:?2"})", false},
        {R"({"url": "magnet:?1", "hash": "h"})", R"({"url": "magnet:?2", "hash": "h"})", true},
        {R"({"url": "magnet:?1", "hash": ""})", R"({"url": "magnet:?2", "hash": ""})", false},
        {R"({"url": "magnet:?1", "origUrl": "https://o"})",
         R"({"url": "magnet:?2", "origUrl": "https://o"})", true},
        {R"({"url": "magnet:?1"})", R"({"url": "magnet:?1"})", true},
    };
    for (const auto& c : cases) {
        Ptr a = fromJson(c.a), b = fromJson(c.b);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->hasSameIdAs(*b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(b->hasSameIdAs(*a), c.same) << c.b << " / " << c.a;
    }
}

// Without a folder there is no answer. With a folder, the answer is that folder joined with the
// name only when the name is an existing directory. A file's name, or a name that does not exist,
// gives the folder itself.
TEST(DownloadInfo, ContainingFolder) {
    test::TempDir dir;
    std::filesystem::create_directory(dir / "Album");
    std::ofstream(dir / "movie.mkv") << "x";
    TVFDownloadInfo r;
    EXPECT_EQ(r.containingFolder(), std::nullopt);
    r.setTorrentFolder(dir.path());
    EXPECT_EQ(r.containingFolder(), dir.path());
    r.setTorrentName("Album");
    EXPECT_EQ(r.containingFolder(), dir / "Album");
    r.setTorrentName("movie.mkv");
    EXPECT_EQ(r.containingFolder(), dir.path());
    r.setTorrentName("missing");
    EXPECT_EQ(r.containingFolder(), dir.path());
}

// One thread sets name, hash, size, confirmation and files 2000 times while this thread keeps
// reading them and building the dictionary form. The last name written must be the one read at the
// end. seen uses every value read, so the reads cannot be dropped.
TEST(DownloadInfo, FieldsAreSafeToShareBetweenThreads) {
    Ptr r = fromJson(R"({"url": "magnet:?x"})");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            r->setTorrentName("name " + std::to_string(i));
            r->setTorrentHash(std::string(40, static_cast<char>('a' + i % 6)));
            r->setTorrentSize(i);
            r->setAddConfirmed(static_cast<uint64_t>(i % 5));
            r->setFiles(std::make_shared<TVFDownloadInfo::Files>(
                1, TVFFileEntryInStorage::fileEntryWithPath("f", i, 1)));
        }
        stop = true;
    });
    size_t seen = 0;
    while (!stop) {
        auto name = r->torrentName();
        auto key = r->torrentKey();
        auto files = r->files();
        seen += (name ? name->size() : 0) + (key ? key->size() : 0) + (files ? files->size() : 0);
        (void)r->toDictionary();
    }
    writer.join();
    EXPECT_EQ(r->torrentName(), "name 1999");
    (void)seen;
}

}  // namespace
}  // namespace tvf
