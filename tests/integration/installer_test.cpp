/*
 * Drives downloadInstallerAndLaunch end to end. The hooks handed to it record every open and quit
 * request in order and deliver the outcome through a shared future, so a test can either wait for
 * one install or start several at once. A silent plain listener shows whether any unencrypted
 * connection was made, and a local HTTPS server with its own authority file serves the paths the
 * cases ask for. Each fixture points TMPDIR at its own folder, so leftover tfinstall. folders can
 * be counted afterwards.
 */
#include "app/integration/installer.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>

#include "common/dir_utils.h"
#include "common/queues.h"
#include "silent_listener.h"
#include "support.h"

namespace tvf::integration {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(Installer, KindByExtensionExactly) {
    struct Case {
        const char* name;
        InstallerKind kind;
    };
    // Only a lowercase .deb or .rpm at the very end of a name with something before the dot
    // counts. Letter case, a further suffix, another extension or a bare extension all give
    // Unknown.
    for (const Case& c :
         {Case{"tovinfenn_1.1_amd64.deb", InstallerKind::DebianPackage},
          Case{"tovinfenn-1.1.x86_64.rpm", InstallerKind::RpmPackage},
          Case{"tovinfenn.DEB", InstallerKind::Unknown},
          Case{"tovinfenn.Rpm", InstallerKind::Unknown},
          Case{"tovinfenn.zip", InstallerKind::Unknown},
          Case{"tovinfenn.deb.sh", InstallerKind::Unknown},
          Case{"tovinfenn.AppImage", InstallerKind::Unknown}, Case{"deb", InstallerKind::Unknown},
          Case{".deb", InstallerKind::Unknown}, Case{"", InstallerKind::Unknown}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installerKindForFileName(c.name), c.kind);
    }
}

// What one install did, in order.
struct InstallRun {
    InstallOutcome outcome{};
    std::string path;
    std::vector<std::string> calls;  // "open <uri>", "quit"
};

// Starts an install; the future has what it did once it finished.
std::shared_future<InstallRun> startInstall(const std::string& url, const std::string& caFile = "",
                                            InstallerLimits limits = {}) {
    // Everything the hooks touch is held by shared pointers captured by value, so the hooks stay
    // valid whichever thread calls them and however long the installer keeps them.
    auto mutex = std::make_shared<std::mutex>();
    auto run = std::make_shared<InstallRun>();
    auto done = std::make_shared<std::promise<InstallRun>>();
    std::shared_future<InstallRun> finished = done->get_future().share();
    InstallerHooks hooks;
    hooks.openDefault = [=](const std::string& uri) {
        std::lock_guard lock(*mutex);
        run->calls.push_back("open " + uri);
    };
    hooks.requestQuit = [=] {
        std::lock_guard lock(*mutex);
        run->calls.push_back("quit");
    };
    // Stores the outcome and then hands a copy of the record, including every call made before it,
    // to the promise under the same lock.
    hooks.finished = [=](InstallOutcome outcome, const std::string& path) {
        std::lock_guard lock(*mutex);
        run->outcome = outcome;
        run->path = path;
        done->set_value(*run);
    };
    downloadInstallerAndLaunch(url, hooks, caFile, limits);
    return finished;
}

InstallRun finished(const std::shared_future<InstallRun>& run, const std::string& url) {
    // Two minutes bound a hung install before the run is abandoned.
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "install of " << url << " never finished";
        std::abort();  // the hooks still point at this run
    }
    return run.get();
}

InstallRun install(const std::string& url, const std::string& caFile = "",
                   InstallerLimits limits = {}) {
    return finished(startInstall(url, caFile, limits), url);
}

// Installer folders left in the temporary folder.
std::vector<std::string> leftovers(const std::string& tmp) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp)) {
        std::string name = e.path().filename();
        // Only entries whose names begin with "tfinstall." count; any other file in the folder is
        // ignored.
        if (name.rfind("tfinstall.", 0) == 0) names.push_back(name);
    }
    return names;
}

class InstallerTest : public ::testing::Test {
  protected:
    TempDir tmp_;
    // Declared after tmp_, so the folder exists before TMPDIR points at it. Every install in a
    // test uses that folder.
    ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(InstallerTest, OnlyHttpsIsFetched) {
    tvf::test::SilentListener plain;
    std::string port = std::to_string(plain.port());
    // Plain, uppercase and other schemes, local files, an empty string, a malformed https URL,
    // script text and a scheme-less host must all be refused before any request. plain must never
    // see a connection.
    for (const std::string& url :
         {"http://127.0.0.1:" + port + "/tovinfenn.deb", "HTTP://127.0.0.1:" + port + "/x.deb",
          "ftp://127.0.0.1:" + port + "/x.deb", std::string("file:///etc/hostname"),
          std::string(""), std::string("https:/"), std::string("javascript:alert(1)"),
          std::string("127.0.0.1:" + port + "/x.deb")}) {
        SCOPED_TRACE(url);
        InstallRun run = install(url);
        EXPECT_EQ(run.outcome, InstallOutcome::Refused);
        EXPECT_TRUE(run.calls.empty());
        EXPECT_FALSE(plain.called());
    }
    EXPECT_TRUE(leftovers(tmp_.path()).empty());
}

class HttpsInstall : public InstallerTest {
  protected:
    void SetUp() override {
        // The HTTPS helper needs both programs; without them the case is skipped rather than
        // failed.
        if (!server_.ok()) GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/openssl";
    }
    TempDir serverDir_;
    tvf::test::SilentListener plain_;
    // Built after plain_ and serverDir_, so the plain port it is given already belongs to a
    // listener.
    test::HttpsServer server_{serverDir_, plain_.port()};
};

TEST_F(HttpsInstall, PackagesAreHandedToTheDefaultApplicationThenTheProgramQuits) {
    struct Case {
        std::string path;
        std::string fileName;
        std::string body;
    };
    for (const Case& c :
         {Case{"/files/tovinfenn_1.1_amd64.deb", "tovinfenn_1.1_amd64.deb",
               "installer tovinfenn_1.1_amd64.deb"},
          Case{"/files/tovinfenn-1.1.x86_64.rpm?from=page", "tovinfenn-1.1.x86_64.rpm",
               "installer tovinfenn-1.1.x86_64.rpm?from=page"},
          Case{"/named/..%2F..%2Fescape.deb", "escape.deb", "named installer"}}) {
        SCOPED_TRACE(c.path);
        InstallRun run = install(server_.url(c.path), server_.caFile());
        ASSERT_EQ(run.outcome, InstallOutcome::HandedOver);
        fs::path file(run.path);
        EXPECT_EQ(file.filename(), c.fileName);
        EXPECT_EQ(DirUtils::readFile(run.path), c.body);
        // A private folder of its own in the temporary folder.
        fs::path folder = file.parent_path();
        EXPECT_EQ(folder.parent_path(), tmp_.path());
        EXPECT_TRUE(g_str_has_prefix(folder.filename().c_str(), "tfinstall."));
        struct stat st {};
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        // Only the owner may read, write or enter the install folder.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        gchar* uri = g_filename_to_uri(run.path.c_str(), nullptr, nullptr);
        // The open hook gets the saved file's URI first, then quit is requested, in that order and
        // nothing else.
        EXPECT_EQ(run.calls, (std::vector<std::string>{std::string("open ") + uri, "quit"}));
        g_free(uri);
        // Nothing downloaded is made runnable.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}

TEST_F(HttpsInstall, TwoInstallsUseTwoFolders) {
    InstallRun first = install(server_.url("/files/a.deb"), server_.caFile());
    InstallRun second = install(server_.url("/files/a.deb"), server_.caFile());
    ASSERT_EQ(first.outcome, InstallOutcome::HandedOver);
    ASSERT_EQ(second.outcome, InstallOutcome::HandedOver);
    // The same URL twice still gets two separate folders, so one install cannot overwrite
    // another's file.
    EXPECT_NE(fs::path(first.path).parent_path(), fs::path(second.path).parent_path());
}

TEST_F(HttpsInstall, OtherFilesAreNotInstallersAndTheProgramKeepsRunning) {
    // An uppercase extension, a script, a name without an extension and a folder URL all give
    // UnknownKind. Nothing is opened, and no folder is left behind.
    for (const char* path : {"/files/tovinfenn.zip", "/files/tovinfenn.DEB", "/files/tovinfenn.sh",
                             "/named/tovinfenn", "/files/"}) {
        SCOPED_TRACE(path);
        InstallRun run = install(server_.url(path), server_.caFile());
        EXPECT_EQ(run.outcome, InstallOutcome::UnknownKind);
        EXPECT_TRUE(run.calls.empty());
    }
    EXPECT_TRUE(leftovers(tmp_.path()).empty());
}

TEST_F(HttpsInstall, FailedDownloadsKeepTheProgramRunning) {
    // A missing file, the /to-http path, and a download without the authority file all end as
    // DownloadFailed. plain_ staying uncalled shows the plain address was never reached.
    for (const std::string& url : {server_.url("/missing.deb"), server_.url("/to-http"),
                                   // No trust in the test certificate without its authority file.
                                   std::string("untrusted")}) {
        SCOPED_TRACE(url);
        bool untrusted = url == "untrusted";
        InstallRun run =
            untrusted ? install(server_.url("/files/x.deb")) : install(url, server_.caFile());
        EXPECT_EQ(run.outcome, InstallOutcome::DownloadFailed);
        EXPECT_TRUE(run.calls.empty());
    }
    EXPECT_FALSE(plain_.called());
    EXPECT_TRUE(leftovers(tmp_.path()).empty());
}

TEST_F(HttpsInstall, NoTemporaryFolderNoInstall) {
    // A TMPDIR that does not exist gives Failed rather than DownloadFailed.
    ScopedEnv missing("TMPDIR", tmp_ / "missing");
    InstallRun run = install(server_.url("/files/x.deb"), server_.caFile());
    EXPECT_EQ(run.outcome, InstallOutcome::Failed);
    EXPECT_TRUE(run.calls.empty());
}

TEST_F(HttpsInstall, DownloadsAreBoundedAndHoldNoThreadOfTheSharedPool) {
    InstallerLimits limits;
    // A 1 MiB cap, and any transfer slower than 1024 bytes per second for 5 seconds is dropped.
    limits.maxBytes = 1024 * 1024;
    limits.lowSpeedBytes = 1024;
    limits.lowSpeedTime = std::chrono::seconds(5);
    // A body without Content-Length is cut at the limit while it arrives.
    InstallRun endless = install(server_.url("/endless/big.deb"), server_.caFile(), limits);
    EXPECT_EQ(endless.outcome, InstallOutcome::DownloadFailed);
    EXPECT_TRUE(endless.calls.empty());

    // More stalled installs than the pool has threads: work handed to the
    // pool afterwards runs before any of them ends (at its speed limit).
    std::atomic<int> order{0};
    std::vector<std::shared_future<InstallRun>> stalled;
    for (int i = 0; i < 8; ++i) {
        // Eight installs that stall, each ended by the speed limit rather than by the server.
        stalled.push_back(startInstall(server_.url("/stall/x.deb"), server_.caFile(), limits));
    }
    std::promise<int> poolRan;
    WorkPool::shared().submit([&] { poolRan.set_value(order++); });
    for (auto& run : stalled) {
        InstallRun r = finished(run, "/stall/x.deb");
        EXPECT_EQ(r.outcome, InstallOutcome::DownloadFailed);
        order++;
    }
    // 0 means the pool task ran before every stalled install finished, so none of them held a pool
    // thread while it waited.
    EXPECT_EQ(poolRan.get_future().get(), 0);
    EXPECT_TRUE(leftovers(tmp_.path()).empty());
}

}  // namespace
}  // namespace tvf::integration
