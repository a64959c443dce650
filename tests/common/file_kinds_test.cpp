/*
 * Tests the NKTFileUtils lookups. Known extensions map to MIME-style type strings and
 * descriptions; unknown ones fall back to the upper-cased extension plus " File" and a generic
 * icon name. freeSpaceOnVolumeForPath answers only for existing paths.
 */
#include <gtest/gtest.h>

#include "common/file_kinds.h"
#include "test_support.h"

namespace tvf {
namespace {

using namespace NKTFileUtils;

TEST(FileKinds, KnownExtensionsHaveTypesAndDescriptions) {
    auto mp3 = UTIforFileExtension("mp3");
    ASSERT_TRUE(mp3);
    EXPECT_EQ(mp3->rfind("audio/", 0), 0u) << *mp3;
    auto type = UTIforFileExtension("torrent");
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, "application/x-bittorrent");
    // A known type's description is not the fallback text.
    EXPECT_NE(localizedDescriptionForExtension("mp3"), "MP3 File");
    EXPECT_TRUE(localizedDescriptionForUTIType(*mp3).has_value());
}

TEST(FileKinds, UnknownExtensionFallsBackToUpperCaseFile) {
    EXPECT_FALSE(UTIforFileExtension("xyzzyq").has_value());
    EXPECT_EQ(localizedDescriptionForExtension("xyzzyq"), "XYZZYQ File");
    // An empty extension still takes the fallback, leaving a leading space.
    EXPECT_EQ(localizedDescriptionForExtension(""), " File");
    EXPECT_FALSE(localizedDescriptionForUTIType("").has_value());
}

TEST(FileKinds, IconsAreThemedIconNames) {
    EXPECT_FALSE(iconForFileExtension("mp3").empty());
    EXPECT_NE(iconForFileExtension("mp3").find("audio"), std::string::npos);
    EXPECT_EQ(iconForFileExtension("xyzzyq"), "text-x-generic");
    // A type string passed in place of an extension also yields a matching icon.
    EXPECT_NE(iconForFileExtension("video/mp4").find("video"), std::string::npos);
}

TEST(FileKinds, FreeSpace) {
    test::TempDir dir;
    auto free = freeSpaceOnVolumeForPath(dir.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0u);
    // Missing and empty paths give no value rather than zero.
    EXPECT_FALSE(freeSpaceOnVolumeForPath(dir / "missing/child").has_value());
    EXPECT_FALSE(freeSpaceOnVolumeForPath("").has_value());
}

}  // namespace
}  // namespace tvf
