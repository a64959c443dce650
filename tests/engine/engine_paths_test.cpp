// Where finished data goes, and which names a torrent may not take.
#include <gtest/gtest.h>

#include <libtorrent/file_storage.hpp>

#include "engine/torrent_engine.h"

namespace tvf {
namespace {

namespace lt = libtorrent;

// finalFolderOf drops a ".incomplete" component only when it is the last one, after any trailing
// slash. Earlier ".incomplete" components and names that merely end in ".incomplete" stay. A
// relative ".incomplete" with no parent is returned unchanged.
TEST(EnginePaths, FinishedDataLeavesOnlyTheLastIncompleteComponent) {
    struct Case {
        const char* savePath;
        const char* final;
    } cases[] = {
        {"/home/u/dl/.incomplete", "/home/u/dl"},
        {"/home/u/dl/.incomplete/", "/home/u/dl"},
        {"/data/old.incomplete/dl/.incomplete", "/data/old.incomplete/dl"},
        {"/data/.incomplete/dl/.incomplete", "/data/.incomplete/dl"},
        {"/data/.incomplete/dl", "/data/.incomplete/dl"},  // not in an incomplete folder
        {"/data/x.incomplete", "/data/x.incomplete"},
        {"/home/u/dl", "/home/u/dl"},
        {"/.incomplete", "/"},
        {".incomplete", ".incomplete"},
    };
    for (const auto& c : cases) EXPECT_EQ(finalFolderOf(c.savePath), c.final) << c.savePath;
}

// reservedNameRenames prefixes "_" only to file paths whose first component is exactly ".resume"
// or ".incomplete". Nested components, longer names such as ".resumes" and already prefixed names
// give no renames.
TEST(EnginePaths, TorrentsNamedLikeTheProgramsFoldersAreRenamed) {
    auto renames = [](std::vector<std::pair<std::string, int64_t>> files) {
        lt::file_storage fs;
        for (auto& [path, size] : files) fs.add_file(path, size);
        std::vector<std::string> out;
        // Each rename is flattened to "index:path" so a whole list compares in one expectation.
        for (auto& [index, path] : reservedNameRenames(fs))
            out.push_back(std::to_string(static_cast<int>(index)) + ":" + path);
        return out;
    };
    EXPECT_EQ(renames({{".resume/.ltData", 10}, {".resume/a/b", 5}}),
              (std::vector<std::string>{"0:_.resume/.ltData", "1:_.resume/a/b"}));
    EXPECT_EQ(renames({{".incomplete", 10}}), (std::vector<std::string>{"0:_.incomplete"}));
    EXPECT_TRUE(renames({{"album/.resume", 10}, {"album/.incomplete/x", 3}}).empty());
    EXPECT_TRUE(renames({{".resumes/x", 10}}).empty());
    EXPECT_TRUE(renames({{"_.resume/x", 10}}).empty());
}

}  // namespace
}  // namespace tvf
