// The desktop program under load: start-up time, the idle cost of the whole
// process tree and how long the main loops stall while the downloads report.
// Prints figures; asserts nothing.
//
// One command builds and runs everything (about 10 minutes on two cores;
// other builds running meanwhile make the figures worse, so the load
// average is printed with them):
//
//   bench/desktop_bench.sh                 # same as: desktop_bench all
//   bench/desktop_bench.sh startup [counts=0,10000] [runs=5]
//   bench/desktop_bench.sh idle [downloads=100] [seconds=60]
//   bench/desktop_bench.sh stall [downloads=1000] [seconds=60]
//
// The binary is build/tests/gtk/desktop_bench (ninja target desktop_bench);
// it takes the same arguments.
//
// startup  The real `tovinfenn` program, started afresh each run with 0 and
//          with 10,000 saved seeding downloads. Hook-free: the time from
//          launch until preferences.json holds "migratedTorrentsJson" (the
//          page finished loading, the engine exists; written just before
//          the saved downloads are loaded and GetAndDrawFeaturedContent is
//          called). Then the same start-up in this process (GtkShell +
//          TVFAppDelegate + the real page), timed until the page itself runs
//          GetAndDrawFeaturedContent, with the split into page load and
//          loading the saved downloads, the longest main-loop stall until
//          then (a 10 ms GLib timeout's lateness) and how long the quit
//          keeps the main loop blocked.
// idle     The real program with 100 seeding downloads reporting once a
//          second: CPU (utime+stime) of the program and every process under
//          it (WebKit's web and network processes) over the window, RSS and
//          PSS of each.
// stall    In this process with the real engine and 1,000 seeding downloads
//          reporting once a second: the lateness of a 10 ms GLib timeout on
//          the main thread, and of a 10 ms setInterval in the page.
//
// Every run has its own temporary HOME with a loopback-only preference file,
// a private Xvfb and a private D-Bus session. Saved downloads are small
// single-file torrents whose data lies complete in the download folder with
// resume data that has every piece, added through the engine and saved by
// it, so the program finds them as it would after a normal quit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "bench_support.h"
#include "common/json.h"
#include "common/preferences.h"
#include "engine/preference_keys.h"
#include "engine/torrent_engine.h"
#include "gtk/gtk_test_support.h"
#include "gtk/private_session.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/resources.h"
#include "store/torrent_data.h"
#include "system/log.h"

// Passed to posix_spawnp in spawn, so every child starts with this process's environment as it is
// at that moment, including the HOME and XDG variables that useHome set just before.
extern char** environ;

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace tvf;
using tvf::test::runScript;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set once in main from /proc/self/exe. runSelf puts it in front of the arguments, so "_prepare"
// and "_inproc" run this same binary in a fresh process that has its own engine settings and its
// own GTK state.
std::string gSelf;  // this program, for the runs in a child process

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Reads the whole file in binary mode. A missing or unreadable file gives an empty string, for
// example when a process ends between listing /proc and reading its files. Callers treat that as
// "no data": descendants and sampleProcess skip it because no parenthesis is found.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Takes a copy because it sorts. For an even count it averages the two middle values, so {1, 3, 5,
// 7} gives (3 + 5) / 2 = 4. An empty list gives 0, which is what startup prints when every run
// failed.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// Formats each value with `fmt` into a 32-byte buffer and joins the results with single spaces,
// with no leading space. {1.5, 2} with "%.3f" gives "1.500 2.000".
std::string listText(const std::vector<double>& v, const char* fmt = "%.2f") {
    std::string s;
    char buf[32];
    for (double x : v) {
        std::snprintf(buf, sizeof buf, fmt, x);
        s += (s.empty() ? "" : " ") + std::string(buf);
    }
    return s;
}

// The first field of /proc/loadavg is the one-minute load average. It stays 0 if the file cannot
// be read.
double loadAverage() {
    double one = 0;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// --- A home -----------------------------------------------------------------

std::string prefsPath(const std::string& home) {
    // The path is under home/config, which useHome exports as XDG_CONFIG_HOME, so the program
    // finds this file through its XDG config location.
    return home + "/config/tovinfenn/preferences.json";
}

// The preference file every run starts with: everything on loopback. A run
// starts without "migratedTorrentsJson", as after a first install.
void writePrefs(const std::string& home) {
    // Creates the three directories that useHome points the XDG variables at, so the program never
    // falls back to the real user's folders.
    fs::create_directories(home + "/config/tovinfenn");
    fs::create_directories(home + "/data");
    fs::create_directories(home + "/cache");
    Json prefs = {{"DHTRouters", Json::array()},
                  {"bindToInterface", "127.0.0.1"},
                  {"listenPort", 0},
                  {"downloadFolder", home + "/dl"},
                  {"shouldSetDefaultApp", false},
                  {"shouldConfirmTorrentAdd", false}};
    // Truncates any existing file. Rewriting it before each launch drops the
    // "migratedTorrentsJson" key that the previous run wrote, and that key is what `started` looks
    // for, so every launch is detected afresh.
    std::ofstream(prefsPath(home)) << prefs.dump();
}

// Overwrites the variables in this process. Because spawn passes environ, every child started
// afterwards inherits the same home.
void useHome(const std::string& home) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
}

// --- Child processes ----------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
    // A copy is needed because argv needs non-const char* pointers into strings that stay alive
    // until posix_spawnp returns.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // With a log path, the child's stdout is opened on the file (truncated) and stderr is
    // duplicated onto it, so both streams end up in one log. With an empty path the child inherits
    // this process's stdout and stderr.
    if (!logPath.empty()) {
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash. It returns an error number rather than
    // setting errno, and any failure is reported to callers as pid -1.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// The exit status, or nothing when the process still runs after `limit`.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 2 ms until `limit` runs out. A death by signal is mapped to 128
    // plus the signal number, as shells do: SIGTERM (15) gives 143.
    auto end = Clock::now() + limit;
    while (true) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (Clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

// SIGTERM first, then up to 60 s for a clean exit. After that it uses SIGKILL and a blocking
// waitpid, so the child is always reaped and leaves no zombie.
void stopProcess(pid_t pid) {
    kill(pid, SIGTERM);
    if (!waitExit(pid, 60s)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Runs this program with `args` and waits for it.
int runSelf(const std::vector<std::string>& args, const std::string& logPath = "") {
    std::vector<std::string> all = {gSelf};
    all.insert(all.end(), args.begin(), args.end());
    pid_t pid = spawn(all, logPath);
    // A failed spawn and a child killed by a signal both give -1, so callers that test for
    // non-zero treat both as failure.
    if (pid <= 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// --- Private display and bus ----------------------------------------------------

// --- Saved downloads --------------------------------------------------------------

// Fills `home` with `count` small seeding downloads, added through the
// engine and saved by it (list, resume data, local .torrent copies). Runs in
// a process of its own: the engine's settings are per process.
int prepareHome(const std::string& home, int count) {
    // The order matters. The preference file exists before PreferenceStore reads it, and the store
    // is handed to the engine class before registerInitialSettings and before any session is made.
    // The store is a local, so setPrefs(nullptr) below comes after the engine and session are
    // gone.
    writePrefs(home);
    useHome(home);
    configureLogging("");
    PreferenceStore prefs(prefsPath(home));
    TVFennTorrent::setPrefs(&prefs);
    TVFennTorrent::registerInitialSettings();

    std::string dataDir = home + "/dl";
    fs::create_directories(dataDir + "/.incomplete");
    fs::create_directories(home + "/src");
    std::vector<std::string> files;
    std::vector<std::shared_ptr<lt::torrent_info>> infos;
    // Each payload is "payload i" plus 1000 'x' characters. For i = 7 that is 9 + 1000 = 1009
    // bytes, so each torrent has exactly one 16 KiB piece.
    for (int i = 0; i < count; ++i) {
        std::string name = "t" + std::to_string(i) + ".bin";
        std::ofstream(dataDir + "/" + name) << "payload " << i << std::string(1000, 'x');
        lt::file_storage fst;
        lt::add_files(fst, dataDir + "/" + name);
        // Makes a v1-only torrent, so info_hashes().v1 is set. writeCompleteResumeData names each
        // resume file after that hash.
        lt::create_torrent ct(fst, 16 * 1024, lt::create_torrent::v1_only);
        // add_files got the file's full path, so the torrent's name is the bare file name.
        // set_piece_hashes therefore reads it from dataDir, the parent folder.
        lt::set_piece_hashes(ct, dataDir);
        std::vector<char> buf;
        lt::bencode(std::back_inserter(buf), ct.generate());
        // The .torrent is written under src, which is deleted later. That way the only .torrent
        // copies left are the ones the engine saved itself.
        files.push_back(home + "/src/" + name + ".torrent");
        std::ofstream(files.back(), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
        // Parsed from the same bytes that were written, so the hashes in the resume data match the
        // files the engine adds.
        infos.push_back(std::make_shared<lt::torrent_info>(buf, lt::from_span));
    }

    auto delegate = std::make_shared<bench::SilentDelegate>();
    auto session = TVFennTorrent::createSession();
    // The engine gets the session as a raw pointer, so it is released before the session further
    // down.
    auto engine = TVFennTorrent::initWithSession(session.get(), delegate);
    // With DHT, local service discovery, UPnP and NAT-PMP off, nothing in the session reaches
    // beyond the loopback binding from the preferences.
    lt::settings_pack quiet;
    quiet.set_bool(lt::settings_pack::enable_dht, false);
    quiet.set_bool(lt::settings_pack::enable_lsd, false);
    quiet.set_bool(lt::settings_pack::enable_upnp, false);
    quiet.set_bool(lt::settings_pack::enable_natpmp, false);
    // Room for every add's alerts: all adds come before the first pass.
    quiet.set_int(lt::settings_pack::alert_queue_size, 20 * count + 10000);
    session->apply_settings(quiet);
    // Resume data with every piece, where the engine looks for it, so the
    // downloads seed at once without a check.
    bench::writeCompleteResumeData(*engine, infos, dataDir);
    // Each add goes through the same JSON path the program uses, with a "file" key naming the
    // .torrent path.
    for (const auto& f : files) engine->addTorrentWithJsonStr(toJsonStr(Json{{"file", f}}));
    // The time starts after the torrents are made and added, so the printed "in %.1f s" covers
    // waiting and saving but not hashing.
    auto t0 = Clock::now();
    // Polls every 200 ms, for at most 300 s, until the session holds one torrent per file. It also
    // stops as soon as runStatusPass returns false.
    while (engine->runStatusPass() && session->get_torrents().size() < files.size() &&
           secondsSince(t0) < 300) {
        std::this_thread::sleep_for(200ms);
    }
    size_t seeding = 0;
    // Up to 120 passes, 500 ms apart, so about 60 s. Each pass counts the torrents that are
    // seeding or finished, and the loop stops once every file is counted.
    for (int i = 0; i < 120; ++i) {
        engine->runStatusPass();
        seeding = session
                      ->get_torrent_status([](const lt::torrent_status& s) {
                          return s.state == lt::torrent_status::seeding ||
                                 s.state == lt::torrent_status::finished;
                      })
                      .size();
        if (seeding >= files.size()) break;
        std::this_thread::sleep_for(500ms);
    }
    // A last pass, then the list, the resume data and the session state are saved in that order,
    // as a normal quit leaves them for the next start.
    engine->runStatusPass();
    bool saved = engine->saveTorrentListSync();
    engine->saveResumeData();
    engine->saveSessionState();
    engine->mustQuit = true;
    engine.reset();
    session.reset();
    TVFennTorrent::setPrefs(nullptr);
    // After src is removed, the count below shows how many .torrent copies the engine kept in
    // dl/.resume.
    fs::remove_all(home + "/src");
    size_t copies = 0;
    for (const auto& e : fs::directory_iterator(home + "/dl/.resume")) {
        if (e.path().extension() == ".torrent") ++copies;
    }
    std::printf(
        "  prepared %d downloads (%zu seeding, list saved: %s, %zu .torrent copies) "
        "in %.1f s\n",
        count, seeding, saved ? "yes" : "no", copies, secondsSince(t0));
    // Rewrites the preferences so that keys the engine saved, such as "migratedTorrentsJson", are
    // gone and later runs start as after a first install.
    writePrefs(home);
    // The exit code is 0 only when every download seeded and the list was saved. Bench::home
    // prints a warning for anything else.
    return seeding == static_cast<size_t>(count) && saved ? 0 : 1;
}

// --- The process tree of the real program ---------------------------------------

struct ProcSample {
    pid_t pid;
    std::string name;
    double cpu = 0;  // utime + stime, seconds
    // Taken from the VmRSS line of /proc/<pid>/status, in KiB. It stays 0 if that line is absent.
    long rssKiB = 0;
    // Stays -1 when smaps_rollup cannot be read. idle then prints "n/a".
    long pssKiB = -1;
};

// Builds a pid-to-parent map from every numeric /proc entry. The parent field is read after the
// last ')', because the command name in parentheses may itself hold spaces or ')'.
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parent;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string n = e.path().filename();
        if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
        std::string stat = readFile(e.path().string() + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state;
        int ppid = 0;
        // Right after ") " come field 3, the state, and field 4, the parent pid.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) {
            parent[std::stoi(n)] = ppid;
        }
    }
    // A breadth-first walk over a vector that grows while it is walked. The index loop is needed
    // because push_back would invalidate iterators. The root is always included, even if it has
    // already ended.
    std::vector<pid_t> tree = {root};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, pp] : parent) {
            if (pp == tree[i]) tree.push_back(pid);
        }
    }
    return tree;
}

std::optional<ProcSample> sampleProcess(pid_t pid) {
    std::string base = "/proc/" + std::to_string(pid);
    std::string stat = readFile(base + "/stat");
    // The name lies between the first '(' and the last ')'. substr(close + 2) skips the ") " after
    // it.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcSample s;
    s.pid = pid;
    s.name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w) f.push_back(w);
    // Fields from 3 (state) on: utime is field 14, stime 15.
    if (f.size() < 13) return std::nullopt;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    // f[0] is field 3, so field 14 (utime) is f[11] and field 15 (stime) is f[12]. Both are in
    // clock ticks: 250 ticks at 100 ticks a second is 2.5 s.
    s.cpu = (std::stod(f[11]) + std::stod(f[12])) / tick;
    std::istringstream status(readFile(base + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the spaces after "VmRSS:" and stops at " kB", so "VmRSS:    51200 kB" gives
        // 51200.
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    }
    std::istringstream rollup(readFile(base + "/smaps_rollup"));
    while (std::getline(rollup, line)) {
        // The "Pss:" prefix matches only the total line, not "Pss_Anon:" or the other "Pss_"
        // lines.
        if (line.rfind("Pss:", 0) == 0) s.pssKiB = std::stol(line.substr(4));
    }
    return s;
}

// Processes that vanish between the listing and the reading are left out of the map.
std::map<pid_t, ProcSample> sampleTree(pid_t root) {
    std::map<pid_t, ProcSample> out;
    for (pid_t p : descendants(root)) {
        if (auto s = sampleProcess(p)) out[p] = *s;
    }
    return out;
}

// A plain text search of the preference file, which writePrefs had cleared before the launch.
bool started(const std::string& home) {
    return readFile(prefsPath(home)).find("migratedTorrentsJson") != std::string::npos;
}

// Starts the real program in `home`; the launch time in `t0`.
pid_t launchProgram(const std::string& home, const std::string& log, Clock::time_point& t0) {
    // The preferences are reset and the home exported before the clock starts. t0 is taken before
    // the spawn, so the measured time includes exec.
    writePrefs(home);
    useHome(home);
    t0 = Clock::now();
    return spawn({TOVINFENN_PATH}, log);
}

struct ExternalStart {
    // Stays -1 when the program exits or 120 s pass without the key appearing. startup skips such
    // runs and prints the log.
    double toSignal = -1;  // seconds until "migratedTorrentsJson"
    double quit = -1;      // seconds from SIGTERM to exit
    int status = -1;
};

ExternalStart externalStartup(const std::string& home, const std::string& log) {
    ExternalStart r;
    Clock::time_point t0;
    pid_t pid = launchProgram(home, log, t0);
    if (pid <= 0) return r;
    // Polls every 2 ms. If the child has already exited, waitpid reaps it and the run returns with
    // nothing measured.
    while (secondsSince(t0) < 120) {
        if (started(home)) {
            r.toSignal = secondsSince(t0);
            break;
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid) return r;
        std::this_thread::sleep_for(2ms);
    }
    // Let it finish starting (loading the saved downloads) before the quit.
    std::this_thread::sleep_for(5s);
    // The quit time runs from just before SIGTERM to the reap. After 120 s the program is killed
    // and `status` becomes -1.
    auto q = Clock::now();
    kill(pid, SIGTERM);
    auto st = waitExit(pid, 120s);
    if (!st) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    r.quit = secondsSince(q);
    r.status = st.value_or(-1);
    return r;
}

// --- In this process: GtkShell, TVFAppDelegate, the real page -------------------------

// Runs in the page after its first script defined the page functions:
// notes when GetAndDrawFeaturedContent arrives and counts the reports.
const char* kPageProbe = R"JS(
(function () {
  var B = window.__benchProbe = { updates: 0, speeds: 0, handlerMs: 0, lastRecord: '' };
  var featured = window.GetAndDrawFeaturedContent;
  window.GetAndDrawFeaturedContent = function () {
    try { window.webkit.messageHandlers.tvfDesktopBench.postMessage('featured'); } catch (e) {}
    return featured.apply(this, arguments);
  };
  var update = window.UpdateDownloads;
  window.UpdateDownloads = function (text) {
    var t = performance.now();
    B.updates++;
    B.lastRecord = text;
    try { return update.apply(this, arguments); } finally { B.handlerMs += performance.now() - t; }
  };
  var speeds = window.ShowTotalSpeeds;
  window.ShowTotalSpeeds = function () { B.speeds++; return speeds.apply(this, arguments); };
})();
)JS";

// The page's own event loop: a 10 ms interval noting how late it fires.
const char* kPageLagStart = R"JS(
var B = window.__benchProbe;
B.lags = []; B.long = []; B.updates = 0; B.speeds = 0; B.handlerMs = 0;
var last = performance.now();
if (B.timer) clearInterval(B.timer);
B.timer = setInterval(function () {
  var now = performance.now();
  var late = Math.max(0, now - last - 10);
  B.lags.push(late);
  if (late > 50) B.long.push([(performance.timeOrigin + now) / 1000, late]);
  last = now;
}, 10);
return true;
)JS";

// Stops the interval and sorts a copy of the lateness samples, taking percentiles by floor index:
// 1000 samples give p99 at index 990. The update, speed and handler counters were reset by
// kPageLagStart, so they cover only the window. It also reads the downloads badge text and the
// number of rows in the list.
const char* kPageLagRead = R"JS(
var B = window.__benchProbe;
clearInterval(B.timer);
var l = B.lags.slice().sort(function (a, b) { return a - b; });
var badge = document.getElementById('tab-downloads-badge');
var rows = badge ? badge.textContent : '';
return { n: l.length, max: l.length ? l[l.length - 1] : 0,
         p99: l.length ? l[Math.floor(l.length * 0.99)] : 0,
         p50: l.length ? l[Math.floor(l.length * 0.5)] : 0,
         over50: l.filter(function (x) { return x > 50; }).length,
         over100: l.filter(function (x) { return x > 100; }).length, long: B.long,
         updates: B.updates, speeds: B.speeds, handlerMs: B.handlerMs,
         recordBytes: B.lastRecord.length, badge: rows, rows: document.querySelectorAll('#dl-list > *').length };
)JS";

// Runs the default main loop for `span`, or until `done` answers true.
void runLoopFor(std::chrono::milliseconds span, const std::function<bool()>& done = nullptr) {
    // Runs a fresh loop on the default context, so the app's timeouts, WebKit events and engine
    // callbacks all keep being handled while it runs. Ctx lives on this stack frame, which works
    // because the poll source is removed before return.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Ctx {
        GMainLoop* loop;
        const std::function<bool()>* done;
    } ctx{loop, done ? &done : nullptr};
    guint stop = g_timeout_add(
        static_cast<guint>(span.count()),
        [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        },
        loop);
    guint poll = 0;
    // The condition is checked every 5 ms, so it is seen at most about 5 ms late plus any stall of
    // the loop.
    if (done) {
        poll = g_timeout_add(
            5,
            [](gpointer p) -> gboolean {
                auto* c = static_cast<Ctx*>(p);
                if ((*c->done)()) g_main_loop_quit(c->loop);
                return G_SOURCE_CONTINUE;
            },
            &ctx);
    }
    // The condition is checked once before running, so an already-true condition returns at once
    // without entering the loop.
    if (!done || !done()) g_main_loop_run(loop);
    g_source_remove(stop);
    if (poll) g_source_remove(poll);
    g_main_loop_unref(loop);
}

// How late a 10 ms GLib timeout on the main thread fires: each tick's
// delay past its 10 ms, in ms.
struct Lateness {
    // Monotonic time of the previous tick, in microseconds.
    gint64 last = 0;
    guint source = 0;
    std::vector<double> ms;
    std::vector<std::pair<double, double>> long_;  // wall clock (s), lateness (ms) over 50 ms
    void start() {
        ms.clear();
        last = g_get_monotonic_time();
        source = g_timeout_add(
            10,
            [](gpointer p) -> gboolean {
                auto* l = static_cast<Lateness*>(p);
                gint64 now = g_get_monotonic_time();
                // The gap is converted from µs to ms and the 10 ms period is taken off, clamped at
                // 0. A tick 73 ms after the previous one records 63 ms and is also kept in long_
                // with its wall-clock time.
                double late = std::max(0.0, static_cast<double>(now - l->last) / 1000.0 - 10.0);
                l->ms.push_back(late);
                if (late > 50) {
                    l->long_.emplace_back(static_cast<double>(g_get_real_time()) / 1e6, late);
                }
                l->last = now;
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    void stop() {
        // After removal no more ticks come. The final sample adds the gap from the last tick to
        // now: 300 ms without a tick adds 290.
        if (source) g_source_remove(source);
        source = 0;
        // A stall still going on when measuring ends counts too.
        ms.push_back(
            std::max(0.0, static_cast<double>(g_get_monotonic_time() - last) / 1000.0 - 10.0));
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// f[0] is field 3, so field 22 is f[19]. Both the start time and /proc/uptime count from boot, so
// the difference is how long this process has existed.
double processAge() {
    // Field 22 of /proc/self/stat: start time in clock ticks since boot.
    std::string stat = readFile("/proc/self/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    std::string w;
    while (rest >> w) f.push_back(w);
    double start = std::stod(f[19]) / static_cast<double>(sysconf(_SC_CLK_TCK));
    double up = 0;
    std::ifstream("/proc/uptime") >> up;
    return up - start;
}

// One in-process run: start-up to the page's GetAndDrawFeaturedContent and,
// with `stallSeconds`, the main-loop measurement. Results as JSON in `out`.
int inProcess(const std::string& home, int expected, int stallSeconds, const std::string& out) {
    // Taken first, so it measures exec to the start of main, before any GTK work.
    double ageAtMain = processAge();
    writePrefs(home);
    useHome(home);
    Json result = Json::object();
    // Every later mark is measured from here, so it includes gtk_init and making the shell.
    auto t0 = Clock::now();
    gtk_init(nullptr, nullptr);
    // NON_UNIQUE lets the instance register on the private bus without becoming the one instance
    // for its id.
    GtkApplication* app =
        gtk_application_new("com.halvorn.TovinFenn.Bench", G_APPLICATION_NON_UNIQUE);
    g_application_register(G_APPLICATION(app), nullptr, nullptr);
    auto shell = std::make_unique<gtk::GtkShell>(app, gtk::pageUri());
    WebKitWebView* view = shell->webView();

    // featuredSeen and loadedSeen keep only the first occurrence, since the page may call
    // GetAndDrawFeaturedContent or finish loading more than once.
    struct Marks {
        Clock::time_point loadStarted, engineReady, loadFinished, loaded, featured;
        bool featuredSeen = false, loadedSeen = false;
    } marks;
    // The probe runs at document end in the top frame. That is after the page's own scripts
    // defined the functions it wraps.
    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    WebKitUserScript* probe =
        webkit_user_script_new(kPageProbe, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, probe);
    webkit_user_script_unref(probe);
    // Registers the handler name that the probe posts "featured" to. The signal below is bound to
    // that detail.
    webkit_user_content_manager_register_script_message_handler(ucm, "tvfDesktopBench");
    g_signal_connect(ucm, "script-message-received::tvfDesktopBench",
                     G_CALLBACK(+[](WebKitUserContentManager*, gpointer, gpointer data) {
                         auto* m = static_cast<Marks*>(data);
                         if (!m->featuredSeen) m->featured = Clock::now();
                         m->featuredSeen = true;
                     }),
                     &marks);
    // Connected after the shell's own handler: runs once it has returned.
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         auto* m = static_cast<Marks*>(data);
                         // The WEBKIT_LOAD_STARTED time is printed as "engine created (load
                         // start)".
                         if (event == WEBKIT_LOAD_STARTED) m->engineReady = Clock::now();
                         if (event == WEBKIT_LOAD_FINISHED && !m->loadedSeen) {
                             m->loaded = Clock::now();
                             m->loadedSeen = true;
                         }
                     }),
                     &marks);

    // Follows the launch order of the app: will-finish, did-finish, then the main window. The
    // lateness timer starts only after these, since they run outside the main loop.
    auto delegate = TVFAppDelegate::create(*shell);
    shell->setDelegate(delegate);
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    delegate->showMainWindow();
    Lateness startLate;
    startLate.start();
    // Waits up to 120 s for the probe's message. Without it the run fails with exit code 1 and
    // writes no result file.
    runLoopFor(120s, [&] { return marks.featuredSeen; });
    startLate.stop();
    if (!marks.featuredSeen) {
        std::fprintf(stderr, "the page did not get GetAndDrawFeaturedContent\n");
        return 1;
    }
    // Gives seconds since t0, the same unit as the other timings in the result.
    auto ms = [&](Clock::time_point t) { return std::chrono::duration<double>(t - t0).count(); };
    result["processAgeAtMain"] = ageAtMain;
    result["engineReady"] = ms(marks.engineReady);
    result["loadFinishedHandled"] = ms(marks.loaded);
    result["featured"] = ms(marks.featured);
    // From the first main-loop turn to the page's call (making the window
    // and the view before it runs outside the loop).
    result["startStall"] = startLate.max();

    // Only the stall benchmark passes a positive value. startup passes 0 and goes straight to the
    // quit.
    if (stallSeconds > 0) {
        // Wait until every download reports, then measure.
        auto settle = Clock::now();
        // Each round resets the page counter, runs the loop for 2 s and halves the count. 2000
        // UpdateDownloads calls in 2 s give 1000 a second, which meets expected = 1000. It gives
        // up after 120 s.
        int perSecond = 0;
        while (secondsSince(settle) < 120) {
            runScript(view, "var B = window.__benchProbe; B.updates = 0; return true;");
            runLoopFor(2000ms);
            perSecond = std::stoi(runScript(view, "return window.__benchProbe.updates;")) / 2;
            if (perSecond >= expected) break;
        }
        result["settleSeconds"] = secondsSince(settle);
        // The page interval starts just before the GLib timer, so both cover the same window.
        runScript(view, kPageLagStart);
        Lateness late;
        late.start();
        auto w0 = Clock::now();
        runLoopFor(std::chrono::seconds(stallSeconds));
        double window = secondsSince(w0);
        late.stop();
        // Parses without throwing. A discarded value is not an object, so stall prints "page
        // figures unreadable".
        Json page = Json::parse(runScript(view, kPageLagRead), nullptr, false);
        auto count = [&](double limit) {
            return std::count_if(late.ms.begin(), late.ms.end(),
                                 [&](double x) { return x > limit; });
        };
        // "start" is the wall-clock time now minus the window length, about when the window began.
        // stall uses it to turn the long_ entries into offsets into the window.
        result["loop"] = {
            {"ticks", late.ms.size()},
            {"max", late.ms.empty() ? 0 : *std::max_element(late.ms.begin(), late.ms.end())},
            {"p99", percentile(late.ms, 0.99)},
            {"p50", percentile(late.ms, 0.5)},
            {"over50", count(50)},
            {"over100", count(100)},
            {"window", window},
            {"long", late.long_},
            {"start", static_cast<double>(g_get_real_time()) / 1e6 - window}};
        result["page"] = page;
        result["reportsPerSecondBefore"] = perSecond;
    }

    // The quit is timed from applicationShouldTerminate until the shell reports a terminate.
    // quitLate's maximum shows how long the main loop was blocked meanwhile.
    auto q = Clock::now();
    Lateness quitLate;
    quitLate.start();
    delegate->applicationShouldTerminate();
    runLoopFor(120s, [&] { return shell->terminateCount() > 0; });
    quitLate.stop();
    result["quit"] = secondsSince(q);
    result["quitStall"] = quitLate.max();
    // The delegate is released before the shell it was made from, and the app last. The result
    // file is written only after a full teardown.
    delegate.reset();
    shell.reset();
    g_object_unref(app);
    std::ofstream(out) << result.dump();
    return 0;
}

// Removes any old result first, so a run that dies before writing cannot be read as a success. The
// arguments follow main's "_inproc" order: home, expected, seconds, out.
std::optional<Json> inProcessRun(const std::string& root, const std::string& home, int expected,
                                 int stallSeconds) {
    std::string out = root + "/inproc.json";
    fs::remove(out);
    std::string log = root + "/inproc.txt";
    if (runSelf({"_inproc", home, std::to_string(expected), std::to_string(stallSeconds), out},
                log) != 0) {
        std::printf("  in-process run failed; its log:\n%s\n", readFile(log).c_str());
        return std::nullopt;
    }
    Json j = Json::parse(readFile(out), nullptr, false);
    // A missing or truncated file reads as empty or invalid JSON and gives nothing.
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// --- The measurements ------------------------------------------------------------

struct Bench {
    std::string root;
    // One prepared home per download count, reused across benchmarks. "all" with the defaults
    // prepares four: 0 and 10000 for startup, 100 for idle and 1000 for stall.
    std::map<int, std::string> homes;

    const std::string& home(int count) {
        auto it = homes.find(count);
        if (it != homes.end()) return it->second;
        std::string h = root + "/home-" + std::to_string(count);
        fs::create_directories(h);
        std::printf("preparing %d saved downloads...\n", count);
        std::fflush(stdout);
        // Preparing runs in a child process because the engine's settings are per process. A
        // failure only warns, and the figures are still taken.
        if (runSelf({"_prepare", h, std::to_string(count)}) != 0) {
            std::printf("  preparing was incomplete; figures below may not be meaningful\n");
        }
        // A reference into the std::map stays valid when later counts are inserted.
        return homes[count] = h;
    }

    // For each count, all external launches run first, then all in-process runs. A failed run of
    // either kind is left out of that count's median.
    void startup(const std::vector<int>& counts, int runs) {
        for (int n : counts) {
            const std::string& h = home(n);
            std::printf("\nstart-up with %d saved downloads, %d runs (load average %.2f)\n", n,
                        runs, loadAverage());
            std::vector<double> ext, quits, inFeat, inLoad, inEngine, inAge, inQuit, inStall,
                inQuitStall;
            for (int i = 0; i < runs; ++i) {
                auto r = externalStartup(h, root + "/program.txt");
                if (r.toSignal < 0) {
                    std::printf("  run %d: no start seen; log:\n%s\n", i,
                                readFile(root + "/program.txt").c_str());
                    continue;
                }
                ext.push_back(r.toSignal);
                quits.push_back(r.quit);
            }
            for (int i = 0; i < runs; ++i) {
                auto j = inProcessRun(root, h, n, 0);
                if (!j) continue;
                inFeat.push_back((*j)["featured"].get<double>());
                inLoad.push_back((*j)["loadFinishedHandled"].get<double>());
                inEngine.push_back((*j)["engineReady"].get<double>());
                inAge.push_back((*j)["processAgeAtMain"].get<double>());
                inQuit.push_back((*j)["quit"].get<double>());
                // startStall and quitStall are in ms, and the division gives seconds like the
                // other figures.
                inStall.push_back((*j)["startStall"].get<double>() / 1000);
                inQuitStall.push_back((*j)["quitStall"].get<double>() / 1000);
            }
            std::printf(
                "  real program, launch -> migratedTorrentsJson written   median %.3f s  "
                "[%s]\n",
                median(ext), listText(ext, "%.3f").c_str());
            std::printf(
                "  real program, SIGTERM -> exit                         median %.3f s  "
                "[%s]\n",
                median(quits), listText(quits, "%.3f").c_str());
            std::printf(
                "  in process, shell made -> engine created (load start) median %.3f s  "
                "[%s]\n",
                median(inEngine), listText(inEngine, "%.3f").c_str());
            std::printf(
                "  in process, shell made -> load finished + list loaded median %.3f s  "
                "[%s]\n",
                median(inLoad), listText(inLoad, "%.3f").c_str());
            std::printf(
                "  in process, shell made -> page runs GetAndDrawFeatured median %.3f s  "
                "[%s]\n",
                median(inFeat), listText(inFeat, "%.3f").c_str());
            std::printf(
                "  in process, longest main-loop stall during start-up  median %.3f s  "
                "[%s]\n",
                median(inStall), listText(inStall, "%.3f").c_str());
            std::printf(
                "  in process, quit (main loop blocked for)              median %.3f s  "
                "[%s]\n",
                median(inQuitStall), listText(inQuitStall, "%.3f").c_str());
            std::printf("    (process exec -> main() in those runs: median %.3f s; quit %.3f s)\n",
                        median(inAge), median(inQuit));
        }
    }

    // Waits up to 120 s for the start marker, then 20 s so the downloads are loaded and reporting.
    // CPU is the difference between two samples of the whole process tree, taken around a window
    // in which total RSS is sampled every 5 s for its peak.
    void idle(int n, int seconds) {
        const std::string& h = home(n);
        std::printf(
            "\nidle with %d seeding downloads reporting once a second, %d s "
            "(load average %.2f)\n",
            n, seconds, loadAverage());
        Clock::time_point t0;
        pid_t pid = launchProgram(h, root + "/program.txt", t0);
        while (!started(h) && secondsSince(t0) < 120) std::this_thread::sleep_for(10ms);
        // Past start-up: the downloads load and start reporting.
        std::this_thread::sleep_for(20s);
        auto before = sampleTree(pid);
        auto w0 = Clock::now();
        long peakTotalRss = 0;
        while (secondsSince(w0) < seconds) {
            std::this_thread::sleep_for(5s);
            long total = 0;
            for (const auto& [p, s] : sampleTree(pid)) total += s.rssKiB;
            peakTotalRss = std::max(peakTotalRss, total);
        }
        double window = secondsSince(w0);
        auto after = sampleTree(pid);
        double cpuTotal = 0;
        long rssTotal = 0, pssTotal = 0;
        bool pssAll = true;
        std::printf("  %-8s %-22s %10s %8s %10s %10s\n", "pid", "process", "CPU s", "CPU %",
                    "RSS MiB", "PSS MiB");
        for (const auto& [p, s] : after) {
            // A process that appeared during the window counts its whole CPU time.
            double c0 = before.count(p) ? before.at(p).cpu : 0;
            double cpu = s.cpu - c0;
            cpuTotal += cpu;
            rssTotal += s.rssKiB;
            if (s.pssKiB >= 0)
                pssTotal += s.pssKiB;
            else
                pssAll = false;
            // CPU % is relative to one core: 3 s of CPU over a 60 s window prints 5.00.
            std::printf("  %-8d %-22s %10.2f %8.2f %10.1f %10s\n", p, s.name.c_str(), cpu,
                        100 * cpu / window, s.rssKiB / 1024.0,
                        s.pssKiB >= 0 ? std::to_string(s.pssKiB / 1024).c_str() : "n/a");
        }
        for (const auto& [p, s] : before) {
            if (!after.count(p))
                std::printf("  (%d %s ended during the window)\n", p, s.name.c_str());
        }
        // PSS is summed only when every process could report it. Otherwise the total says "partly
        // n/a".
        std::printf("  %-31s %10.2f %8.2f %10.1f %10s\n", "whole program", cpuTotal,
                    100 * cpuTotal / window, rssTotal / 1024.0,
                    pssAll ? std::to_string(pssTotal / 1024).c_str() : "partly n/a");
        std::printf("  peak total RSS during the window: %.1f MiB; window %.1f s\n",
                    peakTotalRss / 1024.0, window);
        stopProcess(pid);
    }

    // A single in-process run with the real engine. It prints the settling rate, both lateness
    // measures, when the long stalls came, and that run's start-up and quit figures.
    void stall(int n, int seconds) {
        const std::string& h = home(n);
        std::printf(
            "\nresponsiveness with %d seeding downloads reporting once a second "
            "(real engine, in process), %d s (load average %.2f)\n",
            n, seconds, loadAverage());
        auto j = inProcessRun(root, h, n, seconds);
        if (!j) {
            std::printf("  the run failed\n");
            return;
        }
        const Json& loop = (*j)["loop"];
        const Json& page = (*j)["page"];
        std::printf("  reports reaching the page before: %d a second\n",
                    (*j)["reportsPerSecondBefore"].get<int>());
        std::printf(
            "  main thread, 10 ms GLib timeout lateness: max %.1f ms, p99 %.1f, p50 %.1f, "
            "%d over 50 ms, %d over 100 ms (%d ticks in %.1f s)\n",
            loop["max"].get<double>(), loop["p99"].get<double>(), loop["p50"].get<double>(),
            loop["over50"].get<int>(), loop["over100"].get<int>(), loop["ticks"].get<int>(),
            loop["window"].get<double>());
        if (page.is_object()) {
            std::printf(
                "  page, 10 ms setInterval lateness: max %.1f ms, p99 %.1f, p50 %.1f, "
                "%d over 50 ms, %d over 100 ms (%d ticks)\n",
                page["max"].get<double>(), page["p99"].get<double>(), page["p50"].get<double>(),
                page["over50"].get<int>(), page["over100"].get<int>(), page["n"].get<int>());
            // Per-second rates are divided by the GLib window length, which the page interval
            // shares.
            double secs = loop["window"].get<double>();
            std::printf(
                "  page got %.0f UpdateDownloads and %.1f ShowTotalSpeeds a second "
                "(record %d bytes); page handlers %.1f ms a second\n",
                page["updates"].get<double>() / secs, page["speeds"].get<double>() / secs,
                page["recordBytes"].get<int>(), page["handlerMs"].get<double>() / secs);
        } else {
            std::printf("  page figures unreadable\n");
        }
        // When the long stalls came, on both sides, in seconds into the window.
        double begin = loop["start"].get<double>();
        // Prints each long stall as offset:lateness. An entry 12.3 s after `begin` with 85 ms
        // lateness prints " 12.3s:85ms". A non-array gives " ?" and an empty list gives " none".
        auto moments = [&](const Json& list) {
            std::string text;
            char buf[64];
            if (!list.is_array()) return std::string(" ?");
            for (const auto& e : list) {
                std::snprintf(buf, sizeof buf, " %.1fs:%.0fms", e[0].get<double>() - begin,
                              e[1].get<double>());
                text += buf;
            }
            return text.empty() ? std::string(" none") : text;
        };
        std::printf("  main-thread stalls over 50 ms (s into the window:lateness):%s\n",
                    moments(loop["long"]).c_str());
        std::printf("  page stalls over 50 ms (s into the window:lateness):%s\n",
                    moments(page.is_object() ? page["long"] : Json()).c_str());
        std::printf(
            "  start-up in that run: page got GetAndDrawFeaturedContent after %.2f s, "
            "longest main-loop stall then %.3f s; quit %.2f s (main loop blocked %.2f s)\n",
            (*j)["featured"].get<double>(), (*j)["startStall"].get<double>() / 1000,
            (*j)["quit"].get<double>(), (*j)["quitStall"].get<double>() / 1000);
    }
};

// "0,10000" gives {0, 10000}. atoi turns a part that is not a number into 0.
std::vector<int> parseCounts(const std::string& text) {
    std::vector<int> v;
    std::stringstream s(text);
    std::string part;
    while (std::getline(s, part, ',')) v.push_back(std::atoi(part.c_str()));
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    // Line buffering makes each progress line appear at once, even when stdout is piped into a
    // log.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    gSelf = fs::canonical("/proc/self/exe").string();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string what = args.empty() ? "all" : args[0];
    auto arg = [&](size_t i, const std::string& fallback) {
        return args.size() > i ? args[i] : fallback;
    };
    // The hidden subcommands are handled before any temporary folder or private session is made.
    // They run inside the parent's session and home, which they inherit through the environment.
    if (what == "_prepare") return prepareHome(arg(1, ""), std::stoi(arg(2, "0")));
    if (what == "_inproc") {
        return inProcess(arg(1, ""), std::stoi(arg(2, "0")), std::stoi(arg(3, "0")), arg(4, ""));
    }
    if (what != "all" && what != "startup" && what != "idle" && what != "stall") {
        std::fprintf(stderr,
                     "usage: desktop_bench [all|startup [counts] [runs]|idle [downloads] "
                     "[seconds]|stall [downloads] [seconds]]\n");
        return 2;
    }

    char tmpl[] = "/tmp/tvf-desktop-bench-XXXXXX";
    Bench bench;
    bench.root = mkdtemp(tmpl);
    // Started once, here. The display and bus then serve every child spawned afterwards, for all
    // the benchmarks.
    tvf::test::PrivateSession session;
    if (!session.start()) {
        std::fprintf(stderr, "could not start Xvfb and dbus-daemon\n");
        return 1;
    }
    std::printf("desktop bench in %s, %ld cores, load average %.2f\n", bench.root.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), loadAverage());
    std::fflush(stdout);
    if (what == "all" || what == "startup") {
        bench.startup(parseCounts(arg(1, "0,10000")), std::stoi(arg(2, "5")));
    }
    if (what == "all" || what == "idle") {
        // Under "all" the index 99 never exists, so the defaults apply: 100 downloads for 60 s
        // here, and 1000 downloads for 60 s for stall.
        bench.idle(std::stoi(arg(what == "idle" ? 1 : 99, "100")),
                   std::stoi(arg(what == "idle" ? 2 : 99, "60")));
    }
    if (what == "all" || what == "stall") {
        bench.stall(std::stoi(arg(what == "stall" ? 1 : 99, "1000")),
                    std::stoi(arg(what == "stall" ? 2 : 99, "60")));
    }
    std::printf("\nload average at the end %.2f\n", loadAverage());
    // Setting TVF_BENCH_KEEP keeps the temporary folder with its homes, logs and inproc.json for
    // inspection.
    if (!std::getenv("TVF_BENCH_KEEP")) fs::remove_all(bench.root);
    return 0;
}
