// The download list's journal: entries in order after restarts, writes cut
// short, folding into the list, and failing writes that are kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/dir_utils.h"
#include "store/list_journal.h"
#include "test_support.h"

namespace tvf {
namespace {

std::vector<std::string> keysOf(const std::vector<Json>& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.value("key", ""));
    return keys;
}

Json entry(const std::string& key) {
    return Json{{"op", "put"}, {"key", key}};
}

TEST(ListJournal, EntriesSurviveReopeningAndCutShortWrites) {
    test::TempDir dir;
    std::string path = dir / "journal";
    {
        ListJournal j(path);
        ASSERT_TRUE(j.append({entry("a"), entry("b")}));
        ASSERT_TRUE(j.append({entry("c")}));
        EXPECT_EQ(j.lastSeq(), 3u);
    }
    EXPECT_EQ(keysOf(ListJournal::read(path, 0)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(keysOf(ListJournal::read(path, 2)), (std::vector<std::string>{"c"}));

    // A write cut short by a crash: half an entry after the last whole one.
    auto text = DirUtils::readFile(path).value();
    size_t end = text.find('\0');
    ASSERT_NE(end, std::string::npos);  // space is set aside ahead
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(end));
        f << R"({"op":"put","key":"torn-and-long-enough-to-outlast","seq":4)";
    }
    EXPECT_EQ(keysOf(ListJournal::read(path, 0)), (std::vector<std::string>{"a", "b", "c"}));
    // The next program numbers on and its entries are whole.
    ListJournal j(path);
    j.startAfter(3);
    ASSERT_TRUE(j.append({entry("d")}));
    auto all = ListJournal::read(path, 0);
    EXPECT_EQ(keysOf(all), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(all.back()["seq"], 4);
}

TEST(ListJournal, DroppingKeepsWhatTheListDoesNotHoldYet) {
    test::TempDir dir;
    std::string path = dir / "journal";
    ListJournal j(path);
    ASSERT_TRUE(j.append({entry("a"), entry("b"), entry("c")}));
    ASSERT_TRUE(j.dropUpTo(2));
    EXPECT_EQ(keysOf(ListJournal::read(path, 0)), (std::vector<std::string>{"c"}));
    ASSERT_TRUE(j.append({entry("d")}));
    EXPECT_EQ(keysOf(ListJournal::read(path, 0)), (std::vector<std::string>{"c", "d"}));
    ASSERT_TRUE(j.dropUpTo(j.lastSeq()));
    EXPECT_TRUE(ListJournal::read(path, 0).empty());
}

TEST(ListJournal, AFailedWriteIsReportedAndWrittenWithTheNextOne) {
    test::TempDir dir;
    std::string folder = dir / "resume";
    std::filesystem::create_directories(folder);
    std::string path = folder + "/journal";
    // A folder in the journal's place cannot be opened for writing.
    std::filesystem::create_directories(path);
    ListJournal j(path);
    std::string error;
    EXPECT_FALSE(j.append({entry("a")}, &error));
    EXPECT_EQ(error, "Is a directory");
    std::filesystem::remove(path);
    ASSERT_TRUE(j.append({entry("b")}, &error)) << error;
    EXPECT_EQ(keysOf(ListJournal::read(path, 0)), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tvf
