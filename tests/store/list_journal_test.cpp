// The download list's journal: entries in order after restarts, writes cut
// short, folding into the list, and failing writes that are kept.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/dir_utils.h"
#include "store/list_journal.h"
#include "test_support.h"

// A failing disk, at the system call: while set, reads fail with EIO, or
// writes take nothing and report no error (what a short write looks like when
// errno is left at 0). Both stand in for what a real disk does on its own.
std::atomic<bool> gReadsFail{false};
std::atomic<bool> gWritesTakeNothing{false};

template <class F>
F realCall(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    static auto real = realCall<ssize_t (*)(int, void*, size_t)>("read");
    if (gReadsFail) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n);
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    static auto real = realCall<ssize_t (*)(int, void*, size_t, off_t)>("pread");
    if (gReadsFail) {
        errno = EIO;
        return -1;
    }
    return real(fd, buf, n, at);
}

extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    static auto real = realCall<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    if (gWritesTakeNothing) {
        errno = 0;
        return 0;
    }
    return real(fd, buf, n, at);
}

namespace tvf {
namespace {

std::vector<std::string> keysOf(const std::vector<Json>& entries) {
    std::vector<std::string> keys;
    for (const auto& e : entries) keys.push_back(e.value("key", ""));
    return keys;
}

Json entry(const std::string& key) {
    return Json{{"op", "put"}, {"key", key}};
}

TEST(ListJournal, EntriesSurviveReopeningAndCutShortWrites) {
    test::TempDir dir;
    std::string path = dir / "journal";
    {
        ListJournal j(path);
        ASSERT_TRUE(j.append({entry("a"), entry("b")}));
        ASSERT_TRUE(j.append({entry("c")}));
        EXPECT_EQ(j.lastSeq(), 3u);
    }
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()),
              (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(keysOf(ListJournal::read(path, 2).value()), (std::vector<std::string>{"c"}));

    // A write cut short by a crash: half an entry after the last whole one.
    auto text = DirUtils::readFile(path).value();
    size_t end = text.find('\0');
    ASSERT_NE(end, std::string::npos);  // space is set aside ahead
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(end));
        f << R"({"op":"put","key":"torn-and-long-enough-to-outlast","seq":4)";
    }
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()),
              (std::vector<std::string>{"a", "b", "c"}));
    // The next program numbers on and its entries are whole.
    ListJournal j(path);
    j.startAfter(3);
    ASSERT_TRUE(j.append({entry("d")}));
    auto all = ListJournal::read(path, 0).value();
    EXPECT_EQ(keysOf(all), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(all.back()["seq"], 4);
}

TEST(ListJournal, DroppingKeepsWhatTheListDoesNotHoldYet) {
    test::TempDir dir;
    std::string path = dir / "journal";
    ListJournal j(path);
    ASSERT_TRUE(j.append({entry("a"), entry("b"), entry("c")}));
    ASSERT_TRUE(j.dropUpTo(2));
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()), (std::vector<std::string>{"c"}));
    ASSERT_TRUE(j.append({entry("d")}));
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()), (std::vector<std::string>{"c", "d"}));
    ASSERT_TRUE(j.dropUpTo(j.lastSeq()));
    EXPECT_TRUE(ListJournal::read(path, 0).value().empty());
}

TEST(ListJournal, AFailedWriteIsReportedAndWrittenWithTheNextOne) {
    test::TempDir dir;
    std::string folder = dir / "resume";
    std::filesystem::create_directories(folder);
    std::string path = folder + "/journal";
    // A folder in the journal's place cannot be opened for writing.
    std::filesystem::create_directories(path);
    ListJournal j(path);
    auto failed = j.append({entry("a")});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().reason, "Is a directory");
    EXPECT_EQ(failed.error().message,
              "can't write the download list's journal " + path + ": Is a directory");
    std::filesystem::remove(path);
    auto written = j.append({entry("b")});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()), (std::vector<std::string>{"a", "b"}));
}

TEST(ListJournal, AJournalThatCannotBeReadIsNeverWrittenOver) {
    test::TempDir dir;
    std::string path = dir / "journal";
    {
        ListJournal j(path);
        ASSERT_TRUE(j.append({entry("a"), entry("b")}));
    }
    std::string before = DirUtils::readFile(path).value();

    // The next program finds the journal but the disk fails to read it.
    ListJournal j(path);
    j.startAfter(2);
    gReadsFail = true;
    auto failed = j.append({entry("c")});
    auto unread = ListJournal::read(path, 0);
    gReadsFail = false;
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().reason, "Input/output error");
    EXPECT_EQ(failed.error().message,
              "can't read the download list's journal " + path + ": Input/output error");
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().code, EIO);
    EXPECT_EQ(DirUtils::readFile(path).value(), before);

    // Once it reads again, the kept entry follows those it holds.
    ASSERT_TRUE(j.append({entry("d")}));
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()),
              (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(ListJournal, AWriteThatTakesNothingIsAFailure) {
    test::TempDir dir;
    std::string path = dir / "journal";
    ListJournal j(path);
    ASSERT_TRUE(j.append({entry("a"), entry("b"), entry("c")}));

    struct Case {
        const char* what;
        std::function<Result<void>()> call;
    };
    for (const Case& c : {
             Case{"append", [&] { return j.append({entry("d")}); }},
             Case{"dropUpTo", [&] { return j.dropUpTo(1); }},
         }) {
        SCOPED_TRACE(c.what);
        errno = 0;
        gWritesTakeNothing = true;
        auto result = c.call();
        gWritesTakeNothing = false;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, EIO);
        // Nothing the journal held is lost.
        auto keys = keysOf(ListJournal::read(path, 0).value());
        EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
                  (std::vector<std::string>{"a", "b", "c"}));
    }
    // The entry kept from the failed append is written with the next one.
    ASSERT_TRUE(j.append({entry("e")}));
    EXPECT_EQ(keysOf(ListJournal::read(path, 0).value()),
              (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(ListJournal, NoJournalIsNoEntries) {
    test::TempDir dir;
    auto none = ListJournal::read(dir / "journal", 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace tvf
