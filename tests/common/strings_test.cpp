#include <gtest/gtest.h>

#include "common/strings.h"

namespace tvf {
namespace {

TEST(Utf8Prefix, CutsBetweenCharacters) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"a\xC3\xA9", 2, "a"},  // é cut in half
        {"a\xC3\xA9", 3, "a\xC3\xA9"},
        {"\xE6\x98\xA0\xE6\x98\xA0", 5, "\xE6\x98\xA0"},  // 映映
        {"\xF0\x9F\x98\x80x", 3, ""},                     // an emoji is four bytes
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8Prefix(c.in, c.max), c.out) << c.in << " " << c.max;
    }
}

TEST(Trim, RemovesExactlyTheWhiteSpaceSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"  a b  ", "a b"},
        {"\t\n\r\v\fx\t\n", "x"},
        {"a\tb\nc", "a\tb\nc"},              // inner white space kept
        {"\xC2\x85x\xC2\x85", "x"},          // U+0085 next line
        {"\xC2\xA0x\xC2\xA0", "x"},          // U+00A0 no-break space
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},  // line and paragraph separators
        {"\xE3\x80\x80x\xE2\x80\x83", "x"},  // ideographic space, em space
        {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is no space
        {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                          // byte order mark is kept
        {" caf\xC3\xA9 ", "caf\xC3\xA9"},
        {" \xFF ", "\xFF"},  // invalid bytes are kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim(c.in), c.out);
    }
}

TEST(EndsWithCharacter, ComparesTheLastCodeUnit) {
    EXPECT_FALSE(endsWithCharacter("", u'/'));
    EXPECT_TRUE(endsWithCharacter("/", u'/'));
    EXPECT_TRUE(endsWithCharacter("dir/", u'/'));
    EXPECT_FALSE(endsWithCharacter("dir/a", u'/'));
    EXPECT_TRUE(endsWithCharacter("caf\xC3\xA9", u'\u00e9'));
    // An astral character ends with its low surrogate.
    EXPECT_TRUE(endsWithCharacter("x\xF0\x9F\x98\x80", static_cast<char16_t>(0xDE00)));
}

TEST(Sha1, StandardDigests) {
    EXPECT_EQ(SHA1(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(SHA1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    std::string zeros(1000, '\0');
    std::string digest = SHA1(zeros);
    EXPECT_EQ(digest.size(), 40u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(HexString, LowerCaseTwoDigitsPerByte) {
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(hexString(bytes, 4), "000fa0ff");
}

}  // namespace
}  // namespace tvf
