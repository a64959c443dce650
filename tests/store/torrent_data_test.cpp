/*
 * Tests the store that holds download records and the requests queued for them. A record parsed
 * from JSON is registered: the store gives it the next id and files it under its key, which is the
 * hash once one is known and the link before that. Stop, resume, file-priority and removal
 * requests live in separate tables under the same key strings, so re-keying and removal must carry
 * them along. The store is also written to JSON and loaded back, used from several threads at
 * once, and it tracks a lookup generation that changes with the keys.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "store/torrent_data.h"
#include "store/url.h"

namespace tvf {
namespace {

using Ptr = TVFDownloadInfo::Ptr;
using Store = TVFennTorrentData;

// Pads the decimal index with leading zeros to 40 characters, the length of a hex info-hash, so
// each index gives a distinct hash-shaped string; 7 gives 39 zeros followed by 7.
std::string hashOf(int i) {
    std::string h = std::to_string(i);
    return std::string(40 - h.size(), '0') + h;
}

Ptr rec(const std::string& json) {
    return TVFDownloadInfo::initWithJsonStr(json);
}

// A record holding only a magnet link; with no hash set, the store files it under that link, so
// magnetText(i) finds it.
Ptr magnet(int i) {
    return rec(R"({"url": "magnet:?xt=urn:btih:)" + hashOf(i) + R"("})");
}

std::string magnetText(int i) {
    return "magnet:?xt=urn:btih:" + hashOf(i);
}

// Ids come from a counter that starts at 1, and each call moves it on, so a new store gives 1 and
// then 2.
TEST(TorrentData, NextTorrentIdCountsFromOne) {
    Store s;
    EXPECT_EQ(s.nextTorrentId(), 1);
    EXPECT_EQ(s.nextTorrentId(), 2);
}

// Registering gives the next store id even when the JSON carried one, so 77 becomes 2. A record
// that has a hash is filed under the hash, so its link finds nothing. A null pointer and a record
// with no link are refused and take no id.
TEST(TorrentData, RegisteringNumbersAndKeysRecords) {
    Store s;
    Ptr a = magnet(1);
    Ptr b = rec(R"({"url": "magnet:?b", "hash": "bbb", "id": 77})");
    EXPECT_EQ(s.registerDownloadInfo(a), a);
    EXPECT_EQ(s.registerDownloadInfo(b), b);
    EXPECT_EQ(a->torrentId(), 1);
    EXPECT_EQ(b->torrentId(), 2);  // the store's number replaces the carried one
    EXPECT_EQ(s.downloadInfoByString(magnetText(1)), a);
    EXPECT_EQ(s.downloadInfoByString("bbb"), b);
    EXPECT_EQ(s.downloadInfoByString("magnet:?b"), nullptr);
    EXPECT_EQ(s.downloadInfoByString(""), nullptr);
    EXPECT_EQ(s.registerDownloadInfo(nullptr), nullptr);
    EXPECT_EQ(s.registerDownloadInfo(std::make_shared<TVFDownloadInfo>()), nullptr);
    EXPECT_EQ(s.count(), 2u);
}

// A second record sharing the stored one's hash, its link, or its link through origUrl counts as
// the same download: the stored record is returned, the newcomer stays unnumbered and no id is
// used.
TEST(TorrentData, RegisteringTheSameDownloadReturnsTheStoredRecord) {
    Store s;
    Ptr stored = rec(R"({"url": "magnet:?1", "hash": "h1"})");
    s.registerDownloadInfo(stored);
    struct Case {
        const char* json;
    } cases[] = {
        {R"({"url": "magnet:?other", "hash": "h1"})"},
        {R"({"url": "magnet:?1"})"},
        {R"({"file": "/t/x.torrent", "origUrl": "magnet:?1"})"},
    };
    for (const auto& c : cases) {
        Ptr again = rec(c.json);
        EXPECT_EQ(s.registerDownloadInfo(again), stored) << c.json;
        EXPECT_FALSE(again->torrentId()) << c.json;
        EXPECT_EQ(s.count(), 1u);
    }
    EXPECT_EQ(s.downloadInfoWithJsonStr(R"({"url": "magnet:?1"})"), stored);
    EXPECT_EQ(s.downloadInfoWithJsonStr("not json"), nullptr);
    // Only the first registration took an id, so the counter stands at 2.
    EXPECT_EQ(s.nextTorrentId(), 2);
}

// Matching reads the stored record's current hash and origUrl rather than the key it was filed
// under. Changes made after registering are seen, a replaced origUrl stops matching, and a removed
// record matches nothing.
TEST(TorrentData, MatchingFollowsIdentityChangesMadeAfterRegistering) {
    Store s;
    Ptr a = magnet(1);
    s.registerDownloadInfo(a);
    // The engine learns the hash and the fetched file, without re-keying yet.
    a->setTorrentHash(hashOf(1));
    a->setOrigUrl("https://h/1.torrent");
    Ptr byHash = rec(R"({"url": "magnet:?zz", "hash": ")" + hashOf(1) + R"("})");
    Ptr byLink = rec(R"({"url": "https://h/1.torrent"})");
    EXPECT_EQ(s.downloadInfoMatchingAnyId(*byHash), a);
    EXPECT_EQ(s.downloadInfoMatchingAnyId(*byLink), a);
    a->setOrigUrl("https://h/2.torrent");
    EXPECT_EQ(s.downloadInfoMatchingAnyId(*byLink), nullptr);
    s.removeDownloadInfo(a);
    EXPECT_EQ(s.downloadInfoMatchingAnyId(*byHash), nullptr);
}

// Re-keying moves the record and every stop, resume, file-priority and removal request from its
// link to its hash; a request under an unrelated key such as "other" stays where it is.
TEST(TorrentData, ReKeyingMovesRecordAndRequestsToTheHash) {
    Store s;
    Ptr a = magnet(1);
    s.registerDownloadInfo(a);
    const std::string link = magnetText(1), hash = hashOf(1);
    s.addStopQueue(link);
    s.addResumeQueue(link);
    s.addUpdatedFilesPriosQueue(link);
    s.setRemoveDownload(link, 1);
    s.addStopQueue("other");

    // Without a hash there is nothing to re-key to, so the record stays under its link.
    s.reRegisterDownloadInfoByHash(a, std::nullopt);  // no hash yet: nothing happens
    EXPECT_EQ(s.downloadInfoByString(link), a);

    a->setTorrentHash(hash);
    s.reRegisterDownloadInfoByHash(a, std::nullopt);
    EXPECT_EQ(s.downloadInfoByString(link), nullptr);
    EXPECT_EQ(s.downloadInfoByString(hash), a);
    EXPECT_EQ(s.stoppedTorrents(), (std::unordered_set<std::string>{hash, "other"}));
    EXPECT_EQ(s.resumedTorrents(), (std::unordered_set<std::string>{hash}));
    EXPECT_EQ(s.updatedFilesPriosTorrents(), (std::unordered_set<std::string>{hash}));
    EXPECT_EQ(s.removedTorrents(), (std::unordered_map<std::string, int32_t>{{hash, 1}}));
    EXPECT_EQ(s.count(), 1u);
}

// The old key given here is the file URL form of the record's file path; moving from it leaves one
// entry, now under the hash.
TEST(TorrentData, ReKeyingFromAGivenOldKey) {
    Store s;
    Ptr a = rec(R"({"file": "/t/a.torrent", "origUrl": "https://h/a"})");
    s.registerDownloadInfo(a);
    a->setTorrentHash("hh");
    s.reRegisterDownloadInfoByHash(a, std::string("file:///t/a.torrent"));
    EXPECT_EQ(s.downloadsInfo().size(), 1u);
    EXPECT_EQ(s.downloadInfoByString("hh"), a);
}

// Removing a record also clears the stop, resume and removal requests under its key;
// getRemoveDownload answers -2 for a key with no request.
TEST(TorrentData, RemovingARecordDropsItsEntriesAndRequests) {
    Store s;
    Ptr a = rec(R"({"file": "/t/a.torrent", "origUrl": "https://h/a", "hash": "ha"})");
    Ptr b = magnet(2);
    s.registerDownloadInfo(a);
    s.registerDownloadInfo(b);
    for (const std::string& k : {std::string("ha"), magnetText(2)}) {
        s.addStopQueue(k);
        s.addResumeQueue(k);
        s.setRemoveDownload(k, 0);
    }
    s.removeDownloadInfo(a);
    EXPECT_EQ(s.downloadInfoByString("ha"), nullptr);
    EXPECT_EQ(s.count(), 1u);
    EXPECT_EQ(s.stoppedTorrents(), (std::unordered_set<std::string>{magnetText(2)}));
    EXPECT_EQ(s.resumedTorrents(), (std::unordered_set<std::string>{magnetText(2)}));
    EXPECT_EQ(s.getRemoveDownload("ha"), -2);

    s.removeDownloadInfobyString(magnetText(2));
    EXPECT_EQ(s.count(), 0u);
    EXPECT_TRUE(s.stoppedTorrents().empty());
    EXPECT_EQ(s.getRemoveDownload(magnetText(2)), -2);
    // An unknown key and a record that was already removed change nothing and raise no error.
    s.removeDownloadInfobyString("not there");  // changes nothing
    s.removeDownloadInfo(b);
    EXPECT_EQ(s.count(), 0u);
}

// Keys are ordered by id, lowest first, with unnumbered records last: b has 2, a has 10 and c has
// none, so the order is 2, 1, 3.
TEST(TorrentData, KeysByPriorityFollowNumbers) {
    Store s;
    Ptr a = magnet(1), b = magnet(2), c = magnet(3);
    s.registerDownloadInfo(a);
    s.registerDownloadInfo(b);
    s.registerDownloadInfo(c);
    a->setTorrentId(10);
    c->setTorrentId(std::nullopt);
    EXPECT_EQ(s.torrentKeysByPriority(),
              (std::vector<std::string>{magnetText(2), magnetText(1), magnetText(3)}));
}

// The mark returns 1 both before and after the id is changed to 5, so the value it returns does
// not follow the id.
TEST(TorrentData, MarkInSessionOncePerRun) {
    Store s;
    Ptr a = magnet(1);
    s.registerDownloadInfo(a);
    EXPECT_EQ(s.markDownloadInfoInSession(a), 1);
    a->setTorrentId(5);
    EXPECT_EQ(s.markDownloadInfoInSession(a), 1);
    EXPECT_TRUE(a->inSession());
}

// Ids a record already carries are kept (b keeps 7). Unnumbered records are numbered 1, 2 in list
// order, even a2, which repeats a's link and takes its place under that key. The null entry is
// skipped, so two records remain and the counter stands at 3 despite b's 7.
TEST(TorrentData, CreatingFromRecordsNumbersOnlyTheUnnumbered) {
    Ptr a = magnet(1), b = rec(R"({"url": "magnet:?b", "id": 7})"), a2 = magnet(1);
    Store s({a, b, a2, nullptr});
    EXPECT_EQ(a->torrentId(), 1);
    EXPECT_EQ(b->torrentId(), 7);
    EXPECT_EQ(a2->torrentId(), 2);
    EXPECT_EQ(s.downloadInfoByString(magnetText(1)), a2);  // the later one wins
    EXPECT_EQ(s.count(), 2u);
    EXPECT_EQ(s.nextTorrentId(), 3);
}

TEST(TorrentData, RemovalRequestTable) {
    Store s;
    // One step of the removal table: the key and value sent, what the setter returns, and what the
    // getter reads afterwards.
    struct Step {
        const char* key;
        int32_t value;
        int32_t result;
        int32_t stored;  // getRemoveDownload afterwards
    } steps[] = {
        {"k1", 1, 1, 1},    {"k1", 1, 1, 1},    {"k1", 2, -2, 1},
        {"k1", -2, -2, 1},  {"k2", -1, -2, -2}, {"k3", 0, 0, 0},
        {"k3", -1, -1, -1}, {"k3", 1, 1, 1},    {"k1", 0, 0, 0},
    };
    // Traced: 1 is stored and returned; 2 and -2 are refused with -2 and leave k1 at 1; -1 on k2,
    // which holds nothing, is refused and stores nothing; on k3, which already holds 0, -1 is
    // taken; 0 and 1 overwrite the stored value.
    for (const auto& st : steps) {
        EXPECT_EQ(s.setRemoveDownload(st.key, st.value), st.result) << st.key << " " << st.value;
        EXPECT_EQ(s.getRemoveDownload(st.key), st.stored) << st.key << " " << st.value;
    }
    s.setRemoveDownload("k4", 0);
    s.setRemoveDownload("k4", -1);
    // k4 holds -1 and counts as removed; k3 holds 1 and does not.
    EXPECT_TRUE(s.isTorrentRemoved("k4"));
    EXPECT_FALSE(s.isTorrentRemoved("k3"));
    // Taking a request away answers true only when one was there, and afterwards the key reads -2.
    EXPECT_TRUE(s.removeRemoveDownload("k4"));
    EXPECT_FALSE(s.removeRemoveDownload("k4"));
    EXPECT_EQ(s.getRemoveDownload("k4"), -2);
}

// Resume and file-priority sets answer true only when the add or the removal changed the set. The
// stop set is checked through hasStopRequest, and adding the same key twice leaves a single
// request that one removal clears.
TEST(TorrentData, RequestSetsAnswerWhetherTheyChanged) {
    Store s;
    using Add = bool (Store::*)(const std::string&);
    struct Case {
        Add add, remove;
    } cases[] = {
        {&Store::addResumeQueue, &Store::removeResumeQueue},
        {&Store::addUpdatedFilesPriosQueue, &Store::removeUpdatedFilesPriosQueue},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE((s.*c.add)("k"));
        EXPECT_FALSE((s.*c.add)("k"));
        EXPECT_TRUE((s.*c.remove)("k"));
        EXPECT_FALSE((s.*c.remove)("k"));
    }
    EXPECT_FALSE(s.hasStopRequest("k"));
    s.addStopQueue("k");
    s.addStopQueue("k");
    EXPECT_TRUE(s.hasStopRequest("k"));
    EXPECT_FALSE(s.hasStopRequest("other"));
    EXPECT_TRUE(s.removeStopQueue("k"));
    EXPECT_FALSE(s.hasStopRequest("k"));
    EXPECT_FALSE(s.removeStopQueue("k"));
}

// Completed paths are a set that refuses empty and repeated paths. The media cache counts a file
// as examined only when its entry holds "avm".
TEST(TorrentData, CompletedFilesAndMediaCache) {
    Store s;
    EXPECT_TRUE(s.addCompletedFile("/d/a.mp3"));
    EXPECT_FALSE(s.addCompletedFile("/d/a.mp3"));
    EXPECT_FALSE(s.addCompletedFile(""));

    s.addAvFile("/d/a.mp3", Json::parse(R"({"avm": {"title": "A"}, "file": "/d/a.mp3"})"));
    s.addAvFile("/d/b.mp3", Json::parse(R"({"file": "/d/b.mp3"})"));
    EXPECT_TRUE(s.hasAvFile("/d/a.mp3"));
    EXPECT_FALSE(s.hasAvFile("/d/b.mp3"));  // not examined yet
    EXPECT_FALSE(s.hasAvFile("/d/none"));

    // Moving a completed file also moves its cache entry and sets the entry's "file" field to the
    // new path; an empty path on either side is refused.
    EXPECT_TRUE(s.moveCompletedFile("/d/a.mp3", "/e/a.mp3"));
    EXPECT_FALSE(s.hasCompletedFile("/d/a.mp3"));
    EXPECT_TRUE(s.hasCompletedFile("/e/a.mp3"));
    EXPECT_FALSE(s.hasAvFile("/d/a.mp3"));
    ASSERT_TRUE(s.avFileMetadata("/e/a.mp3"));
    EXPECT_EQ((*s.avFileMetadata("/e/a.mp3"))["file"], "/e/a.mp3");
    EXPECT_EQ((*s.avFileMetadata("/e/a.mp3"))["avm"]["title"], "A");
    EXPECT_FALSE(s.moveCompletedFile("", "/x"));
    EXPECT_FALSE(s.moveCompletedFile("/x", ""));

    s.moveAvFileAt("/d/none", "/e/none");  // nothing to move
    EXPECT_FALSE(s.avFileMetadata("/e/none"));

    // Not completed, yet its cache entry goes.
    EXPECT_FALSE(s.removeCompletedFile("/d/b.mp3"));
    EXPECT_FALSE(s.avFileMetadata("/d/b.mp3"));
    EXPECT_TRUE(s.removeCompletedFile("/e/a.mp3"));
    EXPECT_FALSE(s.avFileMetadata("/e/a.mp3"));
    EXPECT_FALSE(s.removeCompletedFile(""));

    s.addAvFile("/d/c", Json::parse(R"({"avm": {}})"));
    s.removeAvFile("/d/c");
    EXPECT_FALSE(s.hasAvFile("/d/c"));
    s.addAvFile("/d/c", Json::parse(R"({"avm": {}})"));
    s.clearAvFilesDataCache();
    EXPECT_FALSE(s.hasAvFile("/d/c"));
}

// Store calls made from a block already running on the store's queue complete inside it, so the
// block reaches its end and sets ran.
TEST(TorrentData, QueuedOperationsNestOnTheStoreQueue) {
    Store s;
    Ptr a = magnet(1);
    bool ran = false;
    ltDataQueue().sync([&] {
        EXPECT_TRUE(ltDataQueue().isCurrent());
        EXPECT_EQ(s.registerDownloadInfo(a), a);
        EXPECT_TRUE(s.addResumeQueue("k"));
        EXPECT_EQ(s.setRemoveDownload("k", 1), 1);
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(ltDataQueue().label(), "com.halvorn.ltdataqueue");
}

// ---- The saved list ----

TEST(TorrentDataArchive, RoundTripRenumbersAndKeepsRequests) {
    // gone is registered first and then removed, so it used id 1 and a, b and c got 2, 3 and 4.
    Store s;
    Ptr a = rec(R"({"url": "magnet:?a", "name": "A", "category": "Music", "size": 5})");
    Ptr b = rec(R"({"url": "magnet:?b", "hash": "hb", "addConfirmed": 3})");
    Ptr c = rec(R"({"file": "/t/c.torrent", "origUrl": "https://h/c", "completed": true})");
    Ptr gone = magnet(9);
    for (const Ptr& r : {gone, a, b, c}) s.registerDownloadInfo(r);
    s.removeDownloadInfo(gone);
    // With id 1, c now sorts ahead of a and b.
    c->setTorrentId(1);  // c now sorts first
    b->setFiles(std::make_shared<TVFDownloadInfo::Files>(
        1, TVFFileEntryInStorage::fileEntryWithPath("x", 1, 0)));
    b->setUrlDwnErrCnt(5);
    b->setBadUrl(true);
    b->setErrorMsg("e");
    s.addStopQueue("magnet:?a");
    s.addResumeQueue("hb");
    s.addUpdatedFilesPriosQueue("hb");
    s.setRemoveDownload("gone-key", 1);
    s.addCompletedFile("/d/f");
    s.addAvFile("/d/f", Json::parse(R"({"avm": {}})"));
    a->setAddedTime(1700000000123);

    std::string text = s.archiveJsonStr();
    auto root = Json::parse(text);
    EXPECT_EQ(root["ltData"]["$class"], "TVFennTorrentData");
    EXPECT_EQ(root["ltData"]["torrents"][0]["$class"], "TVFDownloadInfo");

    auto loaded = Store::fromArchiveJsonStr(text);
    ASSERT_TRUE(loaded);
    // Loading renumbers records 1, 2, 3 in the saved priority order rather than keeping their old
    // ids.
    EXPECT_EQ(loaded->torrentKeysByPriority(),
              (std::vector<std::string>{"file:///t/c.torrent", "magnet:?a", "hb"}));
    Ptr lc = loaded->downloadInfoByString("file:///t/c.torrent");
    Ptr la = loaded->downloadInfoByString("magnet:?a");
    Ptr lb = loaded->downloadInfoByString("hb");
    ASSERT_TRUE(la && lb && lc);
    EXPECT_EQ(lc->torrentId(), 1);
    EXPECT_EQ(la->torrentId(), 2);
    EXPECT_EQ(lb->torrentId(), 3);
    EXPECT_EQ(la->toDictionary(), a->toDictionary());
    EXPECT_EQ(lb->toDictionary(), b->toDictionary());
    EXPECT_EQ(lc->toDictionary(), c->toDictionary());
    // The time each was added, where it is known.
    EXPECT_EQ(la->addedTime(), 1700000000123);
    // b's added time, files, URL error count, bad-URL flag and error message are not brought back
    // by the load, while a's added time is.
    EXPECT_EQ(lb->addedTime(), 0);
    EXPECT_FALSE(lb->files());
    EXPECT_EQ(lb->urlDwnErrCnt(), 0);
    EXPECT_FALSE(lb->isBadUrl());
    EXPECT_FALSE(lb->errorMsg());
    EXPECT_EQ(loaded->stoppedTorrents(), (std::unordered_set<std::string>{"magnet:?a"}));
    EXPECT_EQ(loaded->resumedTorrents(), (std::unordered_set<std::string>{"hb"}));
    EXPECT_EQ(loaded->updatedFilesPriosTorrents(), (std::unordered_set<std::string>{"hb"}));
    // A removal request is saved and loaded even though no record has its key.
    EXPECT_EQ(loaded->getRemoveDownload("gone-key"), 1);
    EXPECT_FALSE(loaded->hasCompletedFile("/d/f"));  // not saved
    EXPECT_FALSE(loaded->hasAvFile("/d/f"));

    // After loading, the counter stands past the renumbered ids, so the next record gets 4.
    Ptr next = magnet(4);
    EXPECT_EQ(loaded->registerDownloadInfo(next), next);
    EXPECT_EQ(next->torrentId(), 4);
}

// The saved text must hold quotes, backslashes, tabs, control characters, non-ASCII characters, a
// surrogate pair, a newline and a size past 32 bits, and parse back to exactly what encodeArchive
// gives.
TEST(TorrentDataArchive, ListTextHoldsTheArchiveFormAndSurvivesOddText) {
    Store s;
    Ptr odd = rec(R"({"url": "magnet:?q=\"x\"\\y", "name": "tab\there \u0001 \u00e9 \ud83c\udfb5",
                      "folder": "/d/\n", "size": 5000000000, "addConfirmed": 4,
                      "completed": true})");
    ASSERT_TRUE(odd);
    s.registerDownloadInfo(odd);
    Ptr bad = magnet(2);
    bad->setTorrentName(std::string("bad \xff\xfe utf-8"));
    s.registerDownloadInfo(bad);
    s.addStopQueue("k\"1");
    s.setRemoveDownload("r", 0);
    std::string text = s.archiveJsonStr();
    auto parsed = jsonToDict(text);
    ASSERT_TRUE(parsed) << text;
    Json expected = s.encodeArchive();
    // Each invalid UTF-8 byte in the name is written as U+FFFD, whose UTF-8 form is EF BF BD, so
    // two bad bytes become two of them.
    expected["torrents"][1]["name"] = "bad \xef\xbf\xbd\xef\xbf\xbd utf-8";
    EXPECT_EQ((*parsed)["ltData"], expected);
    auto loaded = Store::fromArchiveJsonStr(text);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->downloadInfoByString(odd->torrentUrl())->toDictionary(), odd->toDictionary());
}

// encodeArchiveWithKeys writes one entry for each given key. A key whose record is gone by then is
// written with a placeholder URL. That entry loads as an ordinary record under the placeholder, so
// the list keeps its length and order.
TEST(TorrentDataArchive, AVanishedRecordIsWrittenAsAPlaceholder) {
    Store s;
    for (int i = 1; i <= 3; ++i) s.registerDownloadInfo(magnet(i));
    auto keys = s.torrentKeysByPriority();
    s.removeDownloadInfobyString(keys[1]);
    Json archive = s.encodeArchiveWithKeys(keys);
    ASSERT_EQ(archive["torrents"].size(), 3u);
    const std::string placeholder = urlFromUrlStr("./_not_a_valid_entry");
    EXPECT_EQ(archive["torrents"][1]["url"], placeholder);
    Json root = {{"ltData", archive}};
    auto loaded = Store::fromArchiveJsonStr(toJsonStr(root));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->torrentKeysByPriority(),
              (std::vector<std::string>{magnetText(1), placeholder, magnetText(3)}));
}

// Loading gives no store when the text isn't JSON or is cut short, when the root or ltData isn't
// an object, when torrents is missing or isn't an array, when a class name is foreign, when a
// torrent isn't an object, when a request set isn't an array of strings, or when removed_torrents
// isn't an object of integers.
TEST(TorrentDataArchive, DamagedOrForeignTextGivesNoStore) {
    const std::string good = [] {
        Store s;
        s.registerDownloadInfo(magnet(1));
        s.addStopQueue("k");
        return s.archiveJsonStr();
    }();
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "{}",
        R"({"ltData": 5})",
        R"({"ltData": []})",
        R"({"ltData": {"$class": "Other", "torrents": []}})",
        R"({"ltData": {"stopped_torrents": []}})",
        R"({"ltData": {"torrents": {}}})",
        R"({"ltData": {"torrents": [5]}})",
        R"({"ltData": {"torrents": [{"$class": "X", "url": "magnet:?a"}]}})",
        R"({"ltData": {"torrents": [], "stopped_torrents": "k"}})",
        R"({"ltData": {"torrents": [], "resumed_torrents": [1]}})",
        R"({"ltData": {"torrents": [], "updatedFilesPrios_torrents": {}}})",
        R"({"ltData": {"torrents": [], "removed_torrents": []}})",
        R"({"ltData": {"torrents": [], "removed_torrents": {"k": "1"}}})",
        good.substr(0, good.size() / 2),
        good.substr(0, good.size() - 1),
    };
    for (const auto& text : cases) EXPECT_FALSE(Store::fromArchiveJsonStr(text)) << text;
    EXPECT_TRUE(Store::fromArchiveJsonStr(good));
    // Only torrents is required; an empty array loads as an empty store.
    auto minimal = Store::fromArchiveJsonStr(R"({"ltData": {"torrents": []}})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->count(), 0u);
}

TEST(TorrentDataArchive, RecordsWithoutLinkAreLeftOutAndOddValuesReadSoundly) {
    // Whatever the loader prints to stderr is captured and thrown away; the entry with an empty
    // URL is left out.
    testing::internal::CaptureStderr();
    auto s = Store::fromArchiveJsonStr(R"({"ltData": {"torrents": [
        {"url": ""}, {"url": "magnet:?a", "name": 3, "size": "x", "completed": "yes"}]}})");
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    ASSERT_EQ(s->count(), 1u);
    Ptr a = s->downloadInfoByString("magnet:?a");
    ASSERT_TRUE(a);
    // A number for a name, a string for a size and a string for completed read as empty, zero and
    // false, and the one remaining record is numbered 1.
    EXPECT_EQ(a->torrentName(), "");
    EXPECT_EQ(a->torrentSize(), 0);
    EXPECT_FALSE(a->isCompleted());
    EXPECT_EQ(a->torrentId(), 1);
}

// ---- Several threads ----

TEST(TorrentDataThreads, WriterAndRemoverNeverCrashAndAlwaysWriteALoadableList) {
    // One thread removes every record while this one keeps saving and reloading; each save must
    // load and hold no more than n records. The loop saves at least once even if the removal
    // finishes first.
    Store s;
    constexpr int n = 300;
    for (int i = 0; i < n; ++i) s.registerDownloadInfo(magnet(i));
    std::atomic<bool> done{false};
    std::thread remover([&] {
        for (int i = 0; i < n; ++i) s.removeDownloadInfobyString(magnetText(i));
        done = true;
    });
    int writes = 0;
    while (!done || writes == 0) {
        auto loaded = Store::fromArchiveJsonStr(s.archiveJsonStr());
        ASSERT_TRUE(loaded);
        EXPECT_LE(loaded->count(), static_cast<size_t>(n));
        ++writes;
    }
    remover.join();
    EXPECT_EQ(s.count(), 0u);
}

// Four threads work on 200 distinct links each. Every even index is re-keyed by hash and every
// fifth index is removed, so 800 - 160 = 640 records must remain.
TEST(TorrentDataThreads, HammeredFromSeveralThreadsStaysConsistent) {
    Store s;
    constexpr int threads = 4, perThread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            for (int j = 0; j < perThread; ++j) {
                int i = t * perThread + j;
                Ptr r = magnet(i);
                Ptr got = s.registerDownloadInfo(r);
                ASSERT_TRUE(got);
                s.addStopQueue(magnetText(i));
                s.addResumeQueue(magnetText(i));
                s.setRemoveDownload(magnetText(i), static_cast<int32_t>(rng() % 2));
                if (i % 2 == 0) {
                    got->setTorrentHash(hashOf(i));
                    s.reRegisterDownloadInfoByHash(got, magnetText(i));
                }
                EXPECT_TRUE(s.downloadInfoMatchingAnyId(*magnet(i)));
                (void)s.torrentKeysByPriority();
                (void)s.downloadInfoByString(hashOf(static_cast<int>(rng() % (i + 1))));
                s.markDownloadInfoInSession(got);
                if (i % 5 == 0) s.removeDownloadInfo(got);
                s.addCompletedFile("/d/" + std::to_string(i));
                s.addAvFile("/d/" + std::to_string(i), Json::parse(R"({"avm": {}})"));
                s.moveCompletedFile("/d/" + std::to_string(i), "/e/" + std::to_string(i));
            }
        });
    }
    for (auto& th : pool) th.join();
    auto all = s.downloadsInfo();
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread - threads * perThread / 5));
    // Each remaining record sits under its own current key and has an id of its own.
    for (const auto& [key, info] : all) EXPECT_EQ(info->torrentKey(), key);
    std::set<int32_t> ids;
    for (const auto& [key, info] : all) ids.insert(*info->torrentId());
    EXPECT_EQ(ids.size(), all.size());  // numbers are unique
    // Requests of removed records went with them and re-keyed ones moved, so one stop request is
    // left for each record.
    EXPECT_EQ(s.stoppedTorrents().size(), all.size());
    // /d/7 was completed, cached and then moved, so its cache entry is found at /e/7.
    EXPECT_TRUE(s.hasAvFile("/e/7"));
}

}  // namespace
}  // namespace tvf

namespace tvf {
namespace {

// A new store starts with a nonzero generation that differs from another store's, and registering
// a record changes it.
TEST(TorrentDataLookups, GenerationChangesWithTheKeysOnly) {
    auto a = TVFennTorrentData::init();
    auto b = TVFennTorrentData::init();
    EXPECT_NE(a->lookupGeneration(), 0u);
    EXPECT_NE(a->lookupGeneration(), b->lookupGeneration());

    uint64_t g = a->lookupGeneration();
    auto info = a->registerDownloadInfo(TVFDownloadInfo::initWithJsonStr(
        R"({"url": "magnet:?xt=urn:btih:)" + std::string(40, '1') + R"("})"));
    ASSERT_TRUE(info);
    EXPECT_NE(a->lookupGeneration(), g);

    // Fields that name nothing leave the lookups as they are.
    g = a->lookupGeneration();
    info->setTorrentCategory("Music");
    info->setCompleted(true);
    info->setErrorMsg("no room");
    EXPECT_EQ(a->lookupGeneration(), g);
    // The same record again under the same key changes nothing either.
    EXPECT_EQ(a->registerDownloadInfo(info), info);
    EXPECT_EQ(a->lookupGeneration(), g);

    // A new key, a removed key and a replaced dictionary do.
    std::string oldKey = info->torrentUrl();
    info->setTorrentHash(std::string(40, '1'));
    a->reRegisterDownloadInfoByHash(info, oldKey);
    EXPECT_NE(a->lookupGeneration(), g);
    g = a->lookupGeneration();
    a->removeDownloadInfo(info);
    EXPECT_NE(a->lookupGeneration(), g);
    g = a->lookupGeneration();
    a->setDownloadsInfo({});
    EXPECT_NE(a->lookupGeneration(), g);
}

// revision rises with each setter that changes a value, whatever the field.
TEST(DownloadInfoRevision, GrowsWithEveryChangeAndNotWithoutOne) {
    auto info = TVFDownloadInfo::initWithJsonStr(R"({"url": "http://127.0.0.1/a.torrent"})");
    ASSERT_TRUE(info);
    uint64_t r = info->revision();
    auto changes = [&] {
        uint64_t now = info->revision();
        bool grew = now > r;
        r = now;
        return grew;
    };
    info->setTorrentCategory("Video");
    EXPECT_TRUE(changes());
    info->setTorrentFolder("/tmp/x");
    EXPECT_TRUE(changes());
    info->setTorrentSize(12);
    EXPECT_TRUE(changes());
    info->setTorrentSessId(3);
    EXPECT_TRUE(changes());
    info->setTorrentUrl("http://127.0.0.1/b.torrent");
    EXPECT_TRUE(changes());
    info->setOrigUrl("http://127.0.0.1/c.torrent");
    EXPECT_TRUE(changes());
    info->setErrorMsg("x");
    EXPECT_TRUE(changes());
    info->setTorrentName("n");
    EXPECT_TRUE(changes());
    info->setCompleted(true);
    EXPECT_TRUE(changes());
    // The status loop sets completed every pass: the same value is no change.
    info->setCompleted(true);
    EXPECT_FALSE(changes());
    EXPECT_EQ(info->torrentCategory(), "Video");
}

}  // namespace
}  // namespace tvf
