/*
 * Checks formatLogText, which fills %@ and printf-style placeholders in turn from a list of
 * strings already converted, and toLogArg, which turns errors, JSON, numbers, strings and lists
 * into those strings.
 */
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "system/log.h"

namespace tvf {
namespace {

TEST(LogText, PlaceholdersTakeArgumentsInTurn) {
    EXPECT_EQ(formatLogText("can't create dir %@, error: %@", {"/x", "E"}),
              "can't create dir /x, error: E");
    EXPECT_EQ(formatLogText("%d of %ld (%lu, %s) 100%%", {"1", "2", "3", "s"}),
              "1 of 2 (3, s) 100%");
    // Placeholders with no argument left become (null); %% gives one percent sign, and an unknown
    // or trailing % is copied as it stands.
    EXPECT_EQ(formatLogText("missing %@ and %@", {"one"}), "missing one and (null)");
    EXPECT_EQ(formatLogText("trailing %", {}), "trailing %");
    EXPECT_EQ(formatLogText("%q stays", {"unused"}), "%q stays");
}

TEST(LogText, PlaceholdersInsideArgumentsAreWrittenLiterally) {
    // Substituted text is not scanned again, so placeholders inside an argument stay literal.
    EXPECT_EQ(formatLogText("LOG: %@", {"page says %@ and %d"}), "LOG: page says %@ and %d");
}

TEST(LogText, ArgumentsOfManyTypes) {
    TVFError err(5, "cat", "msg");
    Json j = {{"a", 1}};
    std::vector<std::string> list = {"one", "two \"q\""};
    EXPECT_EQ(formatLogText("%@ %d %@ %@",
                            {toLogArg(std::string("s")), toLogArg(42), toLogArg(err), toLogArg(j)}),
              "s 42 TVFError code=5, msg=msg, categ=cat {\"a\":1}");
    // A list prints one quoted item per indented line inside parentheses, with inner quotes
    // escaped; an empty list is just the two parentheses.
    EXPECT_EQ(toLogArg(list), "(\n    \"one\",\n    \"two \\\"q\\\"\"\n)");
    EXPECT_EQ(describeList({}), "(\n)");
}

}  // namespace
}  // namespace tvf
