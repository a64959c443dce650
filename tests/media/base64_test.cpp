#include "media/base64.h"

#include <gtest/gtest.h>

namespace tvf {
namespace {

TEST(Base64, EncodesWithPaddingAndNoLineBreaks) {
    EXPECT_EQ(base64Encode(""), "");
    EXPECT_EQ(base64Encode("f"), "Zg==");
    EXPECT_EQ(base64Encode("fo"), "Zm8=");
    EXPECT_EQ(base64Encode("foo"), "Zm9v");
    EXPECT_EQ(base64Encode("foobar"), "Zm9vYmFy");
    std::string longText(200, 'x');
    EXPECT_EQ(base64Encode(longText).find('\n'), std::string::npos);
    EXPECT_EQ(base64DecodeStrict(base64Encode(longText)), longText);
}

TEST(Base64, StrictDecodingRefusesAnythingOutsideTheAlphabet) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},          {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},  {"Zm9vYmFy", std::string("foobar")},
        {"Zm9v\nYmFy", std::nullopt},  // line break
        {"Zm9v YmFy", std::nullopt},   // blank
        {"Zm9vYmF", std::nullopt},     // length not a multiple of four
        {"Zg=a", std::nullopt},        // padding inside
        {"Z===", std::nullopt},        // too much padding
        {"Zg==Zg==", std::nullopt},    // padding before the end
        {"Zm9-", std::nullopt},        // URL-safe alphabet is not this one
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64DecodeStrict(c.text), c.bytes) << c.text;
    }
}

}  // namespace
}  // namespace tvf
