/*
 * Tests PreferenceStore, a settings store kept in one JSON file. Registered defaults answer keys
 * with no stored value, and a new store on the same path sees earlier writes. Typed getters
 * convert between numbers, booleans and strings. A write that fails keeps none of its values in
 * memory, and a file that does not hold an object is kept aside under a "p.json.damaged-" name
 * while the store starts empty.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/dir_utils.h"
#include "common/preferences.h"
#include "test_support.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;

TEST(Preferences, RegisteredDefaultsAnswerUnwrittenKeys) {
    test::TempDir dir;
    PreferenceStore prefs(dir / "prefs.json");
    prefs.registerDefaults({{"listenPort", 6881}, {"enableSystemTray", true}, {"name", "x"}});
    EXPECT_EQ(prefs.integerForKey("listenPort"), 6881);
    EXPECT_TRUE(prefs.boolForKey("enableSystemTray"));
    // A key answered only by its default does not count as stored.
    EXPECT_FALSE(prefs.hasStoredValue("listenPort"));
    // Unknown keys give null from object and "" from stringForKey; arrayForKey on a string value
    // gives an empty array.
    EXPECT_TRUE(prefs.object("missing").is_null());
    EXPECT_EQ(prefs.stringForKey("missing"), "");
    EXPECT_TRUE(prefs.arrayForKey("name").empty());

    prefs.setObject("listenPort", 7000);
    EXPECT_EQ(prefs.integerForKey("listenPort"), 7000);
    prefs.removeObject("listenPort");
    // Removing the stored value makes the default visible again.
    EXPECT_EQ(prefs.integerForKey("listenPort"), 6881);
}

// A write that fails keeps none of the values it was to store, says which
// file and why, and a later write does not save them either.
TEST(Preferences, FailedWriteKeepsNothingAndSaysWhy) {
    test::TempDir dir;
    std::string path = dir / "prefs.json";
    PreferenceStore prefs(path);
    ASSERT_TRUE(prefs.setObjects({{"kept", 1}, {"gone", "yes"}}));
    fs::remove(path);
    fs::create_directory(path);  // a folder where the file must go
    std::string error;
    // The batch mixes a change to kept, a new key and a null for gone; since the file cannot be
    // written, none of the three reaches memory.
    EXPECT_FALSE(prefs.setObjects({{"kept", 2}, {"new", true}, {"gone", nullptr}}, &error));
    // The message names the full path and the system's reason.
    EXPECT_EQ(error, "can't write the settings file " + path + ": Is a directory");
    EXPECT_EQ(prefs.persistentDomain(), (Json{{"kept", 1}, {"gone", "yes"}}));
    fs::remove(path);
    ASSERT_TRUE(prefs.setObjects({{"other", 3}}));
    auto text = DirUtils::readFile(path);
    ASSERT_TRUE(text);
    // kept is still 1, gone still "yes" and new absent; only other was added.
    EXPECT_EQ(Json::parse(*text), (Json{{"kept", 1}, {"gone", "yes"}, {"other", 3}}));
}

TEST(Preferences, TypedReadsAcrossTypes) {
    test::TempDir dir;
    PreferenceStore prefs(dir / "prefs.json");
    prefs.setObjects({{"zero", 0},
                      {"one", 1},
                      {"t", true},
                      {"s", "YES"},
                      {"f", 2.7},
                      {"arr", Json::array({"a", "b"})},
                      {"num", "12"}});
    // 0 reads false, 1 true, and the string "YES" true.
    EXPECT_FALSE(prefs.boolForKey("zero"));
    EXPECT_TRUE(prefs.boolForKey("one"));
    EXPECT_TRUE(prefs.boolForKey("s"));
    // true gives 1, 2.7 truncates to 2, "12" parses to 12, and a non-numeric string gives 0.
    EXPECT_EQ(prefs.integerForKey("t"), 1);
    EXPECT_EQ(prefs.integerForKey("f"), 2);
    EXPECT_EQ(prefs.integerForKey("num"), 12);
    EXPECT_EQ(prefs.integerForKey("s"), 0);
    EXPECT_EQ(prefs.arrayForKey("arr").size(), 2u);
}

TEST(Preferences, ValueEqualityTreatsNumbersAndBooleansAlike) {
    struct Case {
        Json a, b;
        bool equal;
    };
    const Case cases[] = {
        {0, false, true},
        {1, true, true},
        {2, true, false},
        {0.0, 0, true},
        {"0", 0, false},
        {"a", "a", true},
        {Json::array({1}), Json::array({1}), true},
        {nullptr, 0, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
        // Checked both ways round: 0 equals false and 0.0, 1 equals true but 2 does not, and null
        // or a string never equals a number.
        EXPECT_EQ(PreferenceStore::valuesEqual(c.a, c.b), c.equal);
        EXPECT_EQ(PreferenceStore::valuesEqual(c.b, c.a), c.equal);
    }
}

TEST(Preferences, SurviveARestart) {
    test::TempDir dir;
    std::string path = dir / "sub/prefs.json";
    {
        // The sub folder does not exist yet; the later read shows the store created it while
        // writing.
        PreferenceStore prefs(path);
        prefs.registerDefaults({{"port", 1}});
        prefs.setObject("port", 6882);
        prefs.setObject("DHTRouters", Json::array({"127.0.0.1:1"}));
        prefs.setObject("folder", "/tmp/dl");
    }
    // The first store is destroyed before this one opens the same path.
    PreferenceStore again(path);
    EXPECT_EQ(again.integerForKey("port"), 6882);
    EXPECT_EQ(again.arrayForKey("DHTRouters"), Json::array({"127.0.0.1:1"}));
    Json all = again.dictionaryRepresentation();
    EXPECT_EQ(all["folder"], "/tmp/dl");
    // port, DHTRouters and folder are the three stored keys.
    EXPECT_EQ(again.persistentDomain().size(), 3u);
}

TEST(Preferences, DictionaryRepresentationOverlaysStoredOnDefaults) {
    test::TempDir dir;
    PreferenceStore prefs(dir / "p.json");
    prefs.registerDefaults({{"a", 1}, {"b", 2}});
    prefs.setObject("b", 3);
    prefs.setObject("c", 4);
    Json all = prefs.dictionaryRepresentation();
    // Stored b overrides the default 2, a comes only from defaults and c only from storage.
    EXPECT_EQ(all, Json({{"a", 1}, {"b", 3}, {"c", 4}}));
}

TEST(Preferences, HandWrittenFileIsRead) {
    test::TempDir dir;
    std::ofstream(dir / "p.json") << R"({"DHTRouters": [], "bindToInterface": "127.0.0.1"})";
    PreferenceStore prefs(dir / "p.json");
    EXPECT_TRUE(prefs.arrayForKey("DHTRouters").empty());
    // A stored empty array still counts as a stored value.
    EXPECT_TRUE(prefs.hasStoredValue("DHTRouters"));
    EXPECT_EQ(prefs.stringForKey("bindToInterface"), "127.0.0.1");
}

TEST(Preferences, DamagedFileIsKeptAsideAndDefaultsUsed) {
    // Bad syntax, a top-level array, an empty file and a bare string are all treated as damaged.
    for (const char* damaged : {"{not json", "[1,2,3]", "", "\"just a string\""}) {
        SCOPED_TRACE(damaged);
        test::TempDir dir;
        std::ofstream(dir / "p.json") << damaged;
        PreferenceStore prefs(dir / "p.json");
        prefs.registerDefaults({{"port", 6881}});
        EXPECT_EQ(prefs.integerForKey("port"), 6881);
        EXPECT_TRUE(prefs.persistentDomain().empty());
        int kept = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().rfind("p.json.damaged-", 0) == 0) {
                ++kept;
                EXPECT_EQ(DirUtils::readFile(e.path().string()), std::string(damaged));
            }
        }
        // Exactly one aside copy per damaged file, with its bytes unchanged.
        EXPECT_EQ(kept, 1);
        prefs.setObject("port", 1);  // writing works again afterwards
        // A fresh store on the same path reads the new value, so writing to the original name
        // works again.
        EXPECT_EQ(PreferenceStore(dir / "p.json").integerForKey("port"), 1);
    }
}

}  // namespace
}  // namespace tvf
