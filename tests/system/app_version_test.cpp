/*
 * Exercises KXAppVersion and System::uuid. The shared instance must be one object whose strings
 * equal the build-time macros, and parseVersion must pull three numbers from kernel-style release
 * text, falling back to zeros. Generated identifiers must have the shape of a version 4 UUID
 * written without dashes.
 */
#include <gtest/gtest.h>

#include <set>

#include "build_info.h"
#include "system/app_version.h"

namespace tvf {
namespace {

TEST(AppVersion, SharedInstanceAndStrings) {
    auto& v = KXAppVersion::sharedInstance();
    EXPECT_EQ(&v, &KXAppVersion::sharedInstance());
    // TVF_VERSION_STRING and TVF_BUILD_STRING come from build_info.h, so these compare against
    // what the build embedded.
    EXPECT_EQ(v.versionString(), TVF_VERSION_STRING);
    EXPECT_EQ(v.buildString(), TVF_BUILD_STRING);
    EXPECT_GT(v.operatingSystemVersion().majorVersion, 0);
}

TEST(AppVersion, ParsesReleaseTexts) {
    struct Case {
        const char* text;
        int64_t major, minor, patch;
    };
    // Only the leading dotted numbers count: in 6.1.0-18-amd64 the parse stops at the dash, giving
    // 6, 1, 0, and a field that is absent, as the patch in 4.19, is 0.
    const Case cases[] = {{"6.1.0-18-amd64", 6, 1, 0},
                          {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
                          {"4.19", 4, 19, 0},
                          {"", 0, 0, 0},
                          {"garbage", 0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = KXAppVersion::parseVersion(c.text);
        EXPECT_EQ(v.majorVersion, c.major);
        EXPECT_EQ(v.minorVersion, c.minor);
        EXPECT_EQ(v.patchVersion, c.patch);
    }
}

TEST(Uuid, ShapeOfAVersionFourIdentifier) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 500; ++i) {
        std::string id = System::uuid();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // With the dashes removed, index 12 is the version digit and index 16 the variant digit,
        // whose top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        variants.insert(id[16]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 500u);    // no repeats
    // With 500 draws, each of the four variant digits is all but certain to appear.
    EXPECT_EQ(variants.size(), 4u);  // every variant digit occurs
}

}  // namespace
}  // namespace tvf
