// The real desktop program on the private display and bus: one instance per
// user session, orderly quit on SIGTERM, a run without a session bus, and
// what `cmake --install` puts in place.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/integration/desktop_entry.h"
#include "common/json.h"
#include "system/instance_lock.h"
#include "test_support.h"
#include "window_classes.h"

// The process environment, copied into each child's environment with some entries replaced.
extern char** environ;

namespace tvf::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the whole file as bytes. A missing or unreadable file gives an empty string rather than an
// error, so savedList() and log() can be called before the program has written anything.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `done` every 50 ms for at most `limit`; these wait for events, they
// do not measure time.
template <typename F>
bool waitFor(F done, std::chrono::seconds limit = 90s) {
    // The deadline is taken once from the steady clock, so changes to the wall clock neither
    // stretch nor cut the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Past the deadline the condition is checked once more. A condition that turns true during
        // the last sleep still counts: with the 90 s default, a check that becomes true at 90.03 s
        // returns true.
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A temporary home with a loopback-only preference file.
struct Home {
    // Builds the layout the program finds through the XDG variables that Program sets:
    // config/tovinfenn for the preferences and a cache folder. The dl download folder itself is
    // not created here.
    Home() {
        fs::create_directories(dir.path() + "/config/tovinfenn");
        fs::create_directories(dir.path() + "/cache");
        Json prefs = {{"DHTRouters", Json::array()},
                      {"bindToInterface", "127.0.0.1"},
                      {"listenPort", 0},
                      {"downloadFolder", downloadFolder()},
                      {"shouldSetDefaultApp", false},
                      {"shouldConfirmTorrentAdd", false},
                      {"enableSystemTray", false}};
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before any Program starts.
        std::ofstream(prefsPath()) << prefs.dump();
    }
    std::string prefsPath() const { return dir.path() + "/config/tovinfenn/preferences.json"; }
    std::string downloadFolder() const { return dir.path() + "/dl"; }
    // Exceptions are off (third argument false), so a missing or half-written file parses to a
    // discarded value instead of throwing. This lets started() poll the file while the program is
    // writing it.
    Json prefs() const { return Json::parse(readFile(prefsPath()), nullptr, false); }
    // The saved download list in the download folder's .resume directory. It reads as empty while
    // it does not exist.
    std::string savedList() const { return readFile(downloadFolder() + "/.resume/.ltData"); }
    TempDir dir;
};

// Runs the real program binary as a child process whose HOME and XDG folders point into a Home,
// with stdout and stderr captured in one log file inside that home. The destructor kills the child
// if no exit status was collected.
class Program {
  public:
    Program(const Home& home, std::vector<std::string> args,
            std::optional<std::string> busAddress = std::nullopt) {
        // Copies the test's environment but drops HOME and every XDG_ variable, so the child
        // cannot fall back to the user's own folders. The private DISPLAY passes through
        // unchanged. So does the bus address, unless busAddress replaces it.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
            // The inherited bus address is dropped only when a replacement is given, so the
            // variable is never listed twice.
            if (busAddress && s.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
            env.push_back(s);
        }
        std::string h = home.dir.path();
        env.push_back("HOME=" + h);
        env.push_back("XDG_CONFIG_HOME=" + h + "/config");
        env.push_back("XDG_DATA_HOME=" + h + "/data");
        env.push_back("XDG_CACHE_HOME=" + h + "/cache");
        if (busAddress) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *busAddress);
        std::vector<char*> envp;
        // argv and envp point into the strings held by env and args. Both are locals of this
        // constructor, so they outlive the posix_spawn call below.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);

        // The program path becomes argv[0], ahead of the caller's arguments.
        args.insert(args.begin(), TOVINFENN_PATH);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        // One counter shared by all Program objects, so two programs in the same home write
        // separate logs (program-0.txt, program-1.txt and so on across the test run).
        static int run = 0;
        logPath_ = h + "/program-" + std::to_string(run++) + ".txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, fd 1 is opened on the log (created or truncated, mode 0644), and then fd 2
        // is made a copy of it. Both streams land in one file in the order they were written.
        posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // EXPECT rather than ASSERT, since a constructor cannot return early out of the test.
        EXPECT_EQ(posix_spawn(&pid_, TOVINFENN_PATH, &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        // Only a child that was spawned and not yet reaped is killed and then waited for, so no
        // running program or zombie outlives its Program object.
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status once the program ended within `limit`.
    std::optional<int> waitExit(std::chrono::seconds limit = 90s) {
        // Each poll reaps without blocking. Once reaped, the status is kept in status_, because
        // waitpid reports a child only once. A normal exit gives its exit code; death by a signal
        // gives 128 plus the signal number, e.g. 137 for SIGKILL (9).
        waitFor(
            [&] {
                int st = 0;
                if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) {
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                }
                return status_.has_value();
            },
            limit);
        // Empty when the program was still running at the limit. It then keeps running until the
        // destructor kills it.
        return status_;
    }
    // The tests expect SIGTERM to give exit status 0 with the session state and download list
    // saved.
    void terminate() { kill(pid_, SIGTERM); }
    pid_t pid() const { return pid_; }
    std::string log() const { return readFile(logPath_); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string logPath_;
};

// Asks the bus daemon whether any connection owns the program's well-known name. The tests use
// this to know the first instance is reachable before a second one starts. It connects through
// this process's DBUS_SESSION_BUS_ADDRESS.
bool programOwnsItsName() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Without a bus, nothing can own the name.
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "com.halvorn.TovinFenn"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A failed call, or one that takes longer than the 5000 ms timeout, leaves owned at FALSE.
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    // Drops only the reference that g_bus_get_sync handed out for the shared session connection.
    g_object_unref(bus);
    return owned;
}

// The page loaded and the saved downloads were loaded (the legacy list check
// is recorded then).
bool started(const Home& home) {
    // Reads the preferences afresh on each call. A file that cannot be parsed yet counts as not
    // started.
    return home.prefs().contains("migratedTorrentsJson");
}

// Two starts in one home on the shared private bus. The second start carries a magnet link and
// must exit 0. The first start must then have the link in its saved list after SIGTERM.
TEST(DesktopProgram, SecondStartHandsOverItsLinkAndTheFirstSavesOnSigterm) {
    Home home;
    Program first(home, {});
    // Waits for both the bus name and the startup record, so the second start cannot race the
    // first one for the name.
    ASSERT_TRUE(waitFor([&] { return programOwnsItsName() && started(home); })) << first.log();

    // A 40-character hash, so the link has the length of a hex infohash. The test later looks for
    // exactly this text in the saved list.
    std::string hash(40, 'e');
    Program second(home, {"magnet:?xt=urn:btih:" + hash + "&dn=handed%20over"});
    EXPECT_EQ(second.waitExit(), 0) << second.log();

    // The first instance took it over before the second ended; its orderly
    // quit saves it in the list.
    first.terminate();
    EXPECT_EQ(first.waitExit(), 0) << first.log();
    // The session state file and the hash in the list show the SIGTERM path saved both. The
    // MainWindow key shows it also wrote to the preferences.
    EXPECT_TRUE(fs::exists(home.downloadFolder() + "/.resume/.session_state"));
    EXPECT_NE(home.savedList().find(hash), std::string::npos);
    EXPECT_TRUE(home.prefs().contains("MainWindow"));
}

// Docks match a window with its launcher by the entry's StartupWMClass: both
// parts of the main window's WM_CLASS are that name.
TEST(DesktopProgram, MainWindowClassIsTheDesktopEntrysStartupWMClass) {
    // The StartupWMClass value is taken from the generated entry text, from after the key up to
    // the end of its line.
    std::string entry = integration::appDesktopEntryText("/usr/bin/tovinfenn");
    auto at = entry.find("\nStartupWMClass=");
    ASSERT_NE(at, std::string::npos) << entry;
    at += std::string("\nStartupWMClass=").size();
    // If no newline followed the value, find would return npos and substr would take the rest of
    // the text.
    std::string wmClass = entry.substr(at, entry.find('\n', at) - at);

    Home home;
    Program program(home, {});
    std::vector<std::pair<std::string, std::string>> classes;
    // Polls until the program has started and at least one window of this pid has a WM_CLASS.
    // Every window found is then checked, not just the first.
    ASSERT_TRUE(waitFor([&] {
        classes = windowClassesOf(program.pid());
        return started(home) && !classes.empty();
    })) << program.log();
    for (const auto& [instance, windowClass] : classes) {
        EXPECT_EQ(instance, wmClass);
        EXPECT_EQ(windowClass, wmClass);
    }
    program.terminate();
    EXPECT_EQ(program.waitExit(), 0) << program.log();
}

// The bus address points at a socket that does not exist. The program must run on its own, without
// handing over, and still save the link it was given.
TEST(DesktopProgram, RunsAsOneWindowWithoutASessionBus) {
    Home home;
    std::string hash(40, 'f');
    // The third argument replaces DBUS_SESSION_BUS_ADDRESS in the child only. The test process
    // keeps the private bus.
    Program lone(home, {"magnet:?xt=urn:btih:" + hash}, "unix:path=/nonexistent/bus");
    ASSERT_TRUE(waitFor([&] { return started(home); })) << lone.log();
    lone.terminate();
    EXPECT_EQ(lone.waitExit(), 0) << lone.log();
    // The link given on the command line reaches the saved list through the SIGTERM save.
    EXPECT_NE(home.savedList().find(hash), std::string::npos) << lone.log();
}

// One program per user profile, also where no session bus can say so: the
// desktop program and `--headless` take the same lock, and a start that
// finds it taken says so and ends with status 3, changing nothing.
TEST(DesktopProgram, OneProgramPerProfileWithoutASessionBus) {
    // Runs in two phases. First, a running desktop program refuses both later starts. Then a lock
    // held by the test process refuses a desktop start.
    Home home;
    const std::string noBus = "unix:path=/nonexistent/bus";
    {
        Program lone(home, {}, noBus);
        ASSERT_TRUE(waitFor([&] { return started(home); })) << lone.log();
        // A headless start and a desktop start are each tried while the first program runs. Each
        // must exit with 3 and the message in its log.
        for (std::vector<std::string> args :
             {std::vector<std::string>{"--headless"}, std::vector<std::string>{}}) {
            Program second(home, args, noBus);
            EXPECT_EQ(second.waitExit(), 3) << second.log();
            EXPECT_NE(second.log().find("TovinFenn is already running"), std::string::npos)
                << second.log();
        }
        lone.terminate();
        EXPECT_EQ(lone.waitExit(), 0) << lone.log();
    }
    // Held by another program (a headless one, say): the desktop one stops.
    InstanceLock held(home.dir.path() + "/config/tovinfenn/instance.lock");
    // The test process takes the lock file the program uses, in place of another program holding
    // it.
    ASSERT_TRUE(held.acquire());
    // Read before the refused start, so the final comparison shows the magnet link it carried did
    // not reach the list.
    std::string listBefore = home.savedList();
    Program refused(home, {"magnet:?xt=urn:btih:" + std::string(40, 'e')}, noBus);
    EXPECT_EQ(refused.waitExit(), 3) << refused.log();
    // The refusal names the lock holder's process id, which here is the test's own.
    EXPECT_NE(refused.log().find("(process " + std::to_string(getpid()) + ")"), std::string::npos)
        << refused.log();
    EXPECT_EQ(home.savedList(), listBefore);
}

// Installs the build tree into a temporary prefix with cmake. It then checks the installed files,
// icon sizes, desktop entry and metainfo, and runs both validators and the installed binary.
TEST(DesktopProgram, InstallPutsProgramPageAndDesktopFilesInTheirPlaces) {
    TempDir prefix;
    std::string command = std::string("cmake --install \"") + TVF_BINARY_DIR + "\" --prefix \"" +
                          prefix.path() + "\" > \"" + prefix.path() + "/install.txt\" 2>&1";
    // The install output goes to install.txt and is shown only when the command fails.
    ASSERT_EQ(std::system(command.c_str()), 0) << readFile(prefix.path() + "/install.txt");
    std::string p = prefix.path();
    for (const char* file :
         {"bin/tovinfenn", "bin/tovinfenn-helper", "share/tovinfenn/ui/main.html",
          "share/tovinfenn/ui/main.css", "share/tovinfenn/ui/js/boot.js",
          "share/tovinfenn/images/StatusIcon.svg",
          "share/tovinfenn/images/com.halvorn.TovinFenn.svg",
          "share/icons/hicolor/scalable/apps/com.halvorn.TovinFenn.svg",
          "share/applications/com.halvorn.TovinFenn.desktop",
          "share/metainfo/com.halvorn.TovinFenn.metainfo.xml"}) {
        EXPECT_TRUE(fs::is_regular_file(p + "/" + file)) << file;
    }
    // The icon at every usual size; the manual page.
    for (const char* size :
         {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"}) {
        // One PNG per size, next to the scalable SVG checked above.
        EXPECT_TRUE(fs::is_regular_file(p + "/share/icons/hicolor/" + size +
                                        "/apps/com.halvorn.TovinFenn.png"))
            << size;
    }
    EXPECT_TRUE(fs::is_regular_file(p + "/share/man/man1/tovinfenn.1.gz"));
    std::string entry = readFile(p + "/share/applications/com.halvorn.TovinFenn.desktop");
    // The entry registers the program for torrent files and for magnet links.
    EXPECT_NE(entry.find("MimeType=application/x-bittorrent;x-scheme-handler/magnet;"),
              std::string::npos);
    // The entry starts the program installed under this prefix.
    EXPECT_NE(entry.find("\nExec=\"" + p + "/bin/tovinfenn\" %U\n"), std::string::npos) << entry;
    std::string meta = readFile(p + "/share/metainfo/com.halvorn.TovinFenn.metainfo.xml");
    EXPECT_NE(meta.find("<id>com.halvorn.TovinFenn</id>"), std::string::npos);
    EXPECT_NE(
        meta.find("<launchable type=\"desktop-id\">com.halvorn.TovinFenn.desktop</launchable>"),
        std::string::npos);

    // The desktop's own validators accept both files, and the installed
    // program runs.
    struct Check {
        std::string command;
        const char* expect;  // in the output, when not null
    } checks[] = {
        {"desktop-file-validate \"" + p + "/share/applications/com.halvorn.TovinFenn.desktop\"",
         nullptr},
        {"appstreamcli validate --no-net \"" + p +
             "/share/metainfo/com.halvorn.TovinFenn.metainfo.xml\"",
         nullptr},
        {"\"" + p + "/bin/tovinfenn\" --version", "TovinFenn "},
    };
    // Each command's output goes to the same check.txt, overwritten per command. The output is
    // printed with the command when the status or the expected text check fails. The version check
    // only needs the output to contain its prefix.
    for (const auto& c : checks) {
        std::string out = p + "/check.txt";
        // std::system returns the shell's wait status, so 0 means the command exited with code 0.
        int status = std::system((c.command + " > \"" + out + "\" 2>&1").c_str());
        std::string said = readFile(out);
        EXPECT_EQ(status, 0) << c.command << "\n" << said;
        if (c.expect) {
            EXPECT_NE(said.find(c.expect), std::string::npos) << c.command << said;
        }
    }
}

}  // namespace
}  // namespace tvf::test
