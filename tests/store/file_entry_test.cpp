/*
 * Checks that a file entry archived to JSON and read back keeps its path, size and priority, that
 * wrongly typed fields read as defaults, and that an array or a string gives no entry.
 */
#include <gtest/gtest.h>

#include "store/file_entry.h"

namespace tvf {
namespace {

TEST(FileEntry, ArchiveRoundTripKeepsPathSizeAndPrio) {
    // 5'000'000'000 is past 2^32, so the round trip shows the size is not cut to 32 bits.
    auto e = TVFFileEntryInStorage::fileEntryWithPath("Album/cd1/a.mp3", 5'000'000'000LL, 0);
    auto back = TVFFileEntryInStorage::initWithArchive(e->encodeArchive());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->path(), "Album/cd1/a.mp3");
    EXPECT_EQ(back->size(), 5'000'000'000LL);
    EXPECT_EQ(back->prio(), 0);
}

TEST(FileEntry, UnexpectedTypesReadAsDefaults) {
    auto e = TVFFileEntryInStorage::initWithArchive(
        Json::parse(R"({"path": 7, "size": "big", "prio": [1]})"));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path(), "");
    EXPECT_EQ(e->size(), 0);
    EXPECT_EQ(e->prio(), 1);
    EXPECT_FALSE(TVFFileEntryInStorage::initWithArchive(Json::array()));
    EXPECT_FALSE(TVFFileEntryInStorage::initWithArchive(Json("x")));
}

}  // namespace
}  // namespace tvf
