/*
 * Tests DirUtils. The folder getters follow the XDG variables and fall back below HOME when a
 * variable is empty or relative; asking does not create the folder. createDir makes parents and
 * reports failure through TVFError. saveFile replaces a file's whole content, keeps its mode bits,
 * leaves no extra entries and returns -1 on failure. readFile gives nothing for a missing file.
 * Each test works inside its own TempDir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/dir_utils.h"
#include "test_support.h"

namespace tvf {
namespace {

namespace fs = std::filesystem;

TEST(DirUtilsFolders, FollowXdgVariables) {
    test::TempDir home;
    test::ScopedEnv h("HOME", home.path());
    test::ScopedEnv data("XDG_DATA_HOME", home / "data");
    test::ScopedEnv cache("XDG_CACHE_HOME", home / "cache");
    test::ScopedEnv config("XDG_CONFIG_HOME", home / "config");
    EXPECT_EQ(DirUtils::applicationSupportDirectory(), home / "data/tovinfenn");
    EXPECT_EQ(DirUtils::applicationCacheDirectory(), home / "cache/com.halvorn.TovinFenn");
    EXPECT_EQ(DirUtils::applicationConfigDirectory(), home / "config/tovinfenn");
    EXPECT_FALSE(fs::exists(home / "data/tovinfenn"));  // not created by asking
}

TEST(DirUtilsFolders, DefaultsBelowHome) {
    test::TempDir home;
    test::ScopedEnv h("HOME", home.path());
    test::ScopedEnv data("XDG_DATA_HOME", "");
    // A relative value is ignored just like the empty XDG_DATA_HOME, so both fall back below HOME.
    test::ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
    EXPECT_EQ(DirUtils::applicationSupportDirectory(), home / ".local/share/tovinfenn");
    EXPECT_EQ(DirUtils::applicationCacheDirectory(), home / ".cache/com.halvorn.TovinFenn");
    // Only that some Downloads folder is found is checked, not its path.
    EXPECT_TRUE(DirUtils::userDownloadsDirectory().has_value());
}

TEST(CreateDir, MakesParentsAndReportsFailure) {
    test::TempDir dir;
    EXPECT_TRUE(DirUtils::createDir(dir / "a/b/c"));
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
    EXPECT_TRUE(DirUtils::createDir(dir / "a/b/c"));  // existing is fine

    std::ofstream(dir / "file") << "x";
    TVFError err;
    // A regular file in the path makes creation fail, filling err with a nonzero code and a
    // message.
    EXPECT_FALSE(DirUtils::createDir(dir / "file/sub", &err));
    EXPECT_NE(err.code, 0);
    EXPECT_FALSE(err.message.empty());
    // An existing path that is a file, not a folder, also counts as failure.
    EXPECT_FALSE(DirUtils::createDir(dir / "file", &err));
}

TEST(SaveFile, WritesExactlyTheBufferOverALongerFile) {
    test::TempDir dir;
    std::string path = dir / "data.bin";
    std::string longer(10000, 'x');
    ASSERT_EQ(DirUtils::saveFile(path, longer), 0);
    // The seven bytes include a NUL, so the length must come from the buffer; written over the
    // 10000-byte file, only these seven bytes may remain.
    std::string shorter("abc\0def", 7);
    ASSERT_EQ(DirUtils::saveFile(path, shorter), 0);
    EXPECT_EQ(DirUtils::readFile(path), shorter);
    ASSERT_EQ(DirUtils::saveFile(path, ""), 0);
    EXPECT_EQ(DirUtils::readFile(path), "");
    // No temporary files are left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(SaveFile, NamesUpToTheFileSystemLimit) {
    test::TempDir dir;
    // 255 is the usual per-name limit (NAME_MAX) on Linux file systems; each name is saved twice
    // so both creating and replacing are tried at that length.
    for (size_t length : {200u, 247u, 248u, 255u}) {
        SCOPED_TRACE(length);
        std::string path = dir / std::string(length, 'n');
        ASSERT_EQ(DirUtils::saveFile(path, "first"), 0);
        ASSERT_EQ(DirUtils::saveFile(path, "second"), 0);
        EXPECT_EQ(DirUtils::readFile(path), "second");
        fs::remove(path);
    }
    // After each file is removed the folder is empty, so neither save left another entry behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 0);
}

TEST(SaveFile, KeepsPermissionsOfTheOldFile) {
    test::TempDir dir;
    std::string path = dir / "secret";
    ASSERT_EQ(DirUtils::saveFile(path, "one"), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // A new file gets mode 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    chmod(path.c_str(), 0600);
    ASSERT_EQ(DirUtils::saveFile(path, "two"), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // After chmod to 0600, a resave keeps 0600 rather than going back to 0644.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SaveFile, FailsWithoutAFolderAndLeavesTheOldFileWhole) {
    test::TempDir dir;
    // saveFile does not create a missing parent folder.
    EXPECT_EQ(DirUtils::saveFile(dir / "missing/file", "x"), -1);
    std::string path = dir / "keep";
    ASSERT_EQ(DirUtils::saveFile(path, "old content"), 0);
    // A folder in the way of the target: the rename fails, the target stays.
    fs::create_directory(dir / "blocked");
    EXPECT_EQ(DirUtils::saveFile(dir / "blocked", "x"), -1);
    EXPECT_TRUE(fs::is_directory(dir / "blocked"));
    // The failed save onto the folder did not touch the unrelated keep file.
    EXPECT_EQ(DirUtils::readFile(path), "old content");
}

TEST(ReadFile, MissingFileIsNothing) {
    test::TempDir dir;
    // A missing file gives an empty optional, not an empty string.
    EXPECT_FALSE(DirUtils::readFile(dir / "none").has_value());
}

}  // namespace
}  // namespace tvf
