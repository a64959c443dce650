/*
 * Tests the JSON helpers. jsonToDict and jsonToArray accept only object or array text and refuse
 * very deep nesting. toJsonStr writes compact text in insertion order and does not throw on bad
 * bytes. splice copies chosen keys, the typed readers give nothing for unsuitable values, and
 * TVFError prints its fields in a fixed order.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"

namespace tvf {
namespace {

TEST(JsonToDict, ParsesObjectsAndArraysOnly) {
    struct Case {
        const char* text;
        bool parses;
        bool isArray;
    };
    const Case cases[] = {
        {R"({"a":1})", true, false}, {R"([1,2])", true, true},   {"[]", true, true},
        {"{}", true, false},         {"42", false, false},       {"\"str\"", false, false},
        {"true", false, false},      {"null", false, false},     {"", false, false},
        {"{\"a\":", false, false},   {"not json", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto dict = jsonToDict(c.text);
        auto arr = jsonToArray(c.text);
        // Both parsers agree on every case, and jsonToArray accepts objects too; only is_array
        // tells the two kinds apart.
        EXPECT_EQ(dict.has_value(), c.parses);
        EXPECT_EQ(arr.has_value(), c.parses);
        if (dict) {
            EXPECT_EQ(dict->is_array(), c.isArray);
        }
    }
}

TEST(JsonToDict, RefusesDeepNestingButNotBracketsInStrings) {
    // With 100000 levels refused and 500 accepted, the depth limit lies somewhere between them.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(jsonToDict(deep).has_value());  // would recurse that deep when freed
    std::string ok = std::string(500, '[') + std::string(500, ']');
    EXPECT_TRUE(jsonToDict(ok).has_value());
    EXPECT_TRUE(jsonToDict(R"({"a":"[[[[[[[[\"{{{{"})").has_value());
    // Brackets inside a string, even after an escaped quote, add no depth, while "[[1]]" nests two
    // levels, deeper than 1.
    EXPECT_FALSE(jsonNestsDeeperThan(R"(["\"[[[["])", 1));
    EXPECT_TRUE(jsonNestsDeeperThan("[[1]]", 1));
}

TEST(ToJsonStr, IsCompactAndKeepsKeyOrder) {
    Json obj;
    obj["zeta"] = 1;
    obj["alpha"] = "two";
    obj["mid"] = Json::array({true, nullptr, 1.5});
    // Keys come out in insertion order, zeta first, not sorted.
    EXPECT_EQ(toJsonStr(obj), R"({"zeta":1,"alpha":"two","mid":[true,null,1.5]})");
    EXPECT_EQ(toJsonStr(Json::array()), "[]");
}

TEST(ToJsonStr, RoundTripsUnicodeAndEscapes) {
    Json obj;
    obj["name"] = "Ünïcode \"quoted\" \\ line\nbreak </script>";
    auto back = jsonToDict(toJsonStr(obj));
    ASSERT_TRUE(back);
    // Only equality after the round trip is checked, not how quotes, backslashes, newlines or the
    // slash are escaped.
    EXPECT_EQ((*back)["name"], obj["name"]);
}

TEST(ToJsonStr, InvalidUtf8DoesNotThrow) {
    Json obj;
    obj["bad"] = std::string(
        "a\xff\xfe"
        "b");
    std::string text;
    // The bytes the test treats as invalid only have to produce text that parses back; what they
    // become is not checked.
    EXPECT_NO_THROW(text = toJsonStr(obj));
    EXPECT_TRUE(jsonToDict(text).has_value());
}

TEST(Splice, PicksPresentKeysInArgumentOrder) {
    Json src = {{"a", 1}, {"b", 2}, {"c", 3}};
    // Missing keys are skipped and output follows the argument order.
    EXPECT_EQ(toJsonStr(splice(src, {"c", "missing", "a"})), R"({"c":3,"a":1})");
    Json none = splice(src, {"x", "y"});
    EXPECT_TRUE(none.is_object());
    EXPECT_TRUE(none.empty());
    // A non-object source gives an empty result.
    EXPECT_TRUE(splice(Json::array({1}), {"a"}).empty());
}

TEST(TypedReads, IgnoreValuesOfOtherTypes) {
    Json obj = {{"s", "text"}, {"n", 5}, {"f", 2.9}, {"b", true}, {"z", nullptr}};
    EXPECT_EQ(jsonString(obj, "s"), "text");
    EXPECT_EQ(jsonString(obj, "n"), std::nullopt);
    EXPECT_EQ(jsonInt(obj, "n"), 5);
    // The float 2.9 is truncated to 2.
    EXPECT_EQ(jsonInt(obj, "f"), 2);
    EXPECT_EQ(jsonInt(obj, "s"), std::nullopt);
    EXPECT_EQ(jsonBool(obj, "b"), true);
    // A number is accepted as a bool, so 5 reads as true, while null gives nothing.
    EXPECT_EQ(jsonBool(obj, "n"), true);
    EXPECT_EQ(jsonBool(obj, "z"), std::nullopt);
    EXPECT_EQ(jsonString(Json("scalar"), "s"), std::nullopt);
}

TEST(TVFErrorTest, DescriptionOrder) {
    TVFError e(2, "system", "No such file or directory");
    // The fields come out as code, msg, categ, although the constructor takes the category second.
    EXPECT_EQ(e.description(), "TVFError code=2, msg=No such file or directory, categ=system");
}

}  // namespace
}  // namespace tvf
