// VPN-only mode end to end: the real `tovinfenn --headless` runs inside a
// network namespace of the test's own, and the test plays the VPN by giving a
// tun device there an IPv4 address or taking it away. The test thread moves
// into the fresh namespace before it starts the program (a spawned process
// inherits the namespace of the thread that spawns it) and returns to its old
// namespace afterwards. Nothing is sent anywhere: the program binds to the
// namespace's loopback only and knows no DHT routers.
#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "app/headless_program.h"

namespace tvf::test {
namespace {

const char* const kVpnError = "Stopped due to VPN setting";
const char* const kHashes[] = {"0123456789abcdef0123456789abcdef01234567",
                               "89abcdef0123456789abcdef0123456789abcdef"};
constexpr size_t kDownloads = std::size(kHashes);

// Runs a program (no shell) and tells whether it succeeded.
bool run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The records of an UpdateDownloads line; an empty array for other lines.
Json records(const Json& line) {
    if (line.value("page", "") != "UpdateDownloads") return Json::array();
    Json a = Json::parse(line["args"][0].get<std::string>(), nullptr, false);
    return a.is_array() ? a : Json::array();
}

bool sessionPausedByVpn(const Json& r) {
    return r["paused"] == true && r["error"] == kVpnError;
}
bool pausedByUser(const Json& r) {
    return r["paused"] == true && r["error"] != kVpnError;
}
bool running(const Json& r) {
    return r["paused"] == false && r["error"] != kVpnError;
}

class VpnOnlyMode : public ::testing::Test {
  protected:
    void SetUp() override {
        originalNs_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (originalNs_ < 0) {
            GTEST_SKIP() << "Skipped: can't open this thread's network namespace ("
                         << std::strerror(errno) << ")";
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "Skipped: can't create a network namespace (" << std::strerror(errno)
                         << "); these tests need CAP_NET_ADMIN";
        }
        inNamespace_ = true;
        if (!run({"ip", "link", "set", "lo", "up"})) {
            GTEST_SKIP() << "Skipped: the ip tool is missing or fails in the test namespace";
        }
        // The VPN device exists from the start, without an address: not a
        // service yet.
        if (!run({"ip", "tuntap", "add", "dev", "tun0", "mode", "tun"})) {
            GTEST_SKIP() << "Skipped: this kernel can't create tun devices in a namespace";
        }
    }

    void TearDown() override {
        program_.reset();
        home_.reset();
        if (inNamespace_ && ::setns(originalNs_, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "can't return to the original network namespace";
        }
        if (originalNs_ >= 0) ::close(originalNs_);
    }

    // Starts the program in this namespace with the mode as given and adds
    // the magnet downloads.
    HeadlessProgram& start(bool vpnOnly) {
        home_ = std::make_unique<TestHome>(
            Json{{"shouldConfirmTorrentAdd", false}, {"enableVPNTraffic", vpnOnly}});
        program_ = std::make_unique<HeadlessProgram>(*home_);
        HeadlessProgram& p = *program_;
        p.waitReady();
        for (const char* hash : kHashes) {
            Json added = p.result(
                "AddTorrent", {Json{{"url", std::string("magnet:?xt=urn:btih:") + hash}}.dump()});
            EXPECT_EQ(added, hash);
        }
        return p;
    }

    // The status passes reported from line `from` on, complete ones only:
    // each pass sends one UpdateDownloads line per download and ends with
    // ShowTotalSpeeds. The first may have begun before `from`.
    std::vector<Json> passes(size_t from) {
        auto lines = program_->lines();
        std::vector<Json> out;
        Json pass = Json::array();
        for (size_t i = from; i < lines.size(); ++i) {
            const std::string page = lines[i].value("page", "");
            if (page == "UpdateDownloads") {
                for (auto& r : records(lines[i])) pass.push_back(r);
            } else if (page == "ShowTotalSpeeds") {
                out.push_back(pass);
                pass = Json::array();
            }
        }
        return out;
    }
    // Waits until `done` holds for the passes from `from` on.
    bool waitPasses(const std::function<bool(const std::vector<Json>&)>& done, size_t from) {
        auto deadline = std::chrono::steady_clock::now() + kEventWait;
        while (!done(passes(from))) {
            if (std::chrono::steady_clock::now() > deadline || !program_->running()) return false;
            size_t n = program_->lineCount();
            program_->waitFor([](const Json&) { return true; }, n);
        }
        return true;
    }
    // Waits for a pass from `from` on that reports every download, each
    // satisfying `pred`.
    bool waitAll(const std::function<bool(const Json&)>& pred, size_t from) {
        return waitPasses(
            [&](const std::vector<Json>& ps) {
                for (const auto& pass : ps) {
                    bool all = pass.size() == kDownloads;
                    for (const auto& r : pass) all = all && pred(r);
                    if (all) return true;
                }
                return false;
            },
            from);
    }
    // The passes that began after line `from` arrived: the first complete
    // pass reported from there on is left out, it may have begun earlier.
    std::vector<Json> laterPasses(size_t from, size_t count) {
        waitPasses([&](const std::vector<Json>& ps) { return ps.size() > count; }, from);
        auto ps = passes(from);
        if (ps.empty()) return {};
        ps.erase(ps.begin());
        if (ps.size() > count) ps.resize(count);
        return ps;
    }
    // What the failure messages show: the last pass and the program's log.
    std::string seen() {
        auto ps = passes(0);
        return "last pass: " + (ps.empty() ? std::string("(none)") : ps.back().dump()) + "\n" +
               program_->stderrText();
    }
    size_t warningsSince(size_t from) {
        auto lines = program_->lines();
        size_t n = 0;
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i].value("page", "") == "ShowVPNWarning") ++n;
        }
        return n;
    }

    void ip(const std::vector<std::string>& args) {
        std::vector<std::string> cmd = {"ip"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        ASSERT_TRUE(run(cmd)) << testing::PrintToString(cmd);
    }
    void vpnUp() {
        ip({"addr", "add", "10.99.0.1/24", "dev", "tun0"});
        ip({"link", "set", "tun0", "up"});
    }
    void vpnDown() {
        ip({"link", "set", "tun0", "down"});
        ip({"addr", "flush", "dev", "tun0"});
    }

    std::unique_ptr<TestHome> home_;
    std::unique_ptr<HeadlessProgram> program_;
    int originalNs_ = -1;
    bool inNamespace_ = false;
};

// Started with the mode on and no VPN: the session is paused, every download
// says why, the page is warned; a VPN coming up resumes it with no user
// action, and losing it again only warns.
TEST_F(VpnOnlyMode, StartsPausedWithoutVpnAndResumesWhenOneComesUp) {
    HeadlessProgram& p = start(true);
    EXPECT_TRUE(p.waitPage("ShowVPNWarning")) << seen();
    ASSERT_TRUE(waitAll(sessionPausedByVpn, 0)) << seen();

    size_t from = p.lineCount();
    vpnUp();
    ASSERT_TRUE(waitAll(running, from)) << seen();
    EXPECT_EQ(warningsSince(from), 0u);

    // The VPN goes away at run time: the page is warned again, and the
    // session keeps running until the page answers.
    from = p.lineCount();
    vpnDown();
    ASSERT_TRUE(p.waitPage("ShowVPNWarning", from)) << seen();
    size_t warned = p.lineCount();
    auto later = laterPasses(warned, 2);
    ASSERT_EQ(later.size(), 2u) << seen();
    for (const auto& recs : later) {
        ASSERT_EQ(recs.size(), kDownloads);
        for (const auto& r : recs) EXPECT_TRUE(running(r)) << r.dump();
    }

    p.closeInput();
    ASSERT_TRUE(p.waitExit());
    EXPECT_TRUE(WIFEXITED(p.status()) && WEXITSTATUS(p.status()) == 0) << seen();
}

// From a paused session, each way out resumes it.
enum class Pause { AtStart, ByUser };
enum class Resume { VpnUp, ModeOff, PauseSessionFalse };
struct ResumeCase {
    const char* name;
    Pause pause;
    Resume resume;
};

void PrintTo(const ResumeCase& c, std::ostream* os) {
    *os << c.name;
}

class VpnOnlyModeResume : public VpnOnlyMode, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(VpnOnlyModeResume, PausedSessionResumes) {
    const ResumeCase& c = GetParam();
    HeadlessProgram& p = start(true);
    ASSERT_TRUE(waitAll(sessionPausedByVpn, 0)) << seen();

    if (c.pause == Pause::ByUser) {
        // The page answers the warning: first to keep traffic flowing
        // without a VPN, then to pause.
        size_t from = p.lineCount();
        EXPECT_TRUE(p.result("PauseSession", {false}).is_null());
        ASSERT_TRUE(waitAll(running, from)) << seen();
        from = p.lineCount();
        EXPECT_TRUE(p.result("PauseSession", {true}).is_null());
        ASSERT_TRUE(waitAll(sessionPausedByVpn, from)) << seen();
    }

    size_t from = p.lineCount();
    switch (c.resume) {
        case Resume::VpnUp:
            vpnUp();
            break;
        case Resume::ModeOff:
            EXPECT_TRUE(p.result("saveSettings", {R"({"enableVPNTraffic": false})"}).is_null());
            EXPECT_EQ(home_->prefs()["enableVPNTraffic"], false);
            break;
        case Resume::PauseSessionFalse:
            EXPECT_TRUE(p.result("PauseSession", {false}).is_null());
            break;
    }
    ASSERT_TRUE(waitAll(running, from)) << seen();

    if (c.resume == Resume::ModeOff) {
        // With the mode off the observer is gone: a VPN coming and going
        // neither warns nor pauses.
        size_t before = p.lineCount();
        vpnUp();
        vpnDown();
        auto later = laterPasses(p.lineCount(), 2);
        ASSERT_EQ(later.size(), 2u) << seen();
        for (const auto& recs : later) {
            ASSERT_EQ(recs.size(), kDownloads);
            for (const auto& r : recs) EXPECT_TRUE(running(r)) << r.dump();
        }
        EXPECT_EQ(warningsSince(before), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, VpnOnlyModeResume,
    ::testing::Values(ResumeCase{"PausedAtStartThenVpnUp", Pause::AtStart, Resume::VpnUp},
                      ResumeCase{"PausedByUserThenVpnUp", Pause::ByUser, Resume::VpnUp},
                      ResumeCase{"PausedAtStartThenModeOff", Pause::AtStart, Resume::ModeOff},
                      ResumeCase{"PausedByUserThenModeOff", Pause::ByUser, Resume::ModeOff},
                      ResumeCase{"PausedByUserThenPauseSessionFalse", Pause::ByUser,
                                 Resume::PauseSessionFalse}),
    [](const auto& info) { return std::string(info.param.name); });

// Saving the settings with the mode unchanged does not evaluate it again:
// with a VPN up and the session paused by the page, an evaluation would
// resume the session (the network change at the end shows it does).
class VpnOnlyModeUnchanged : public VpnOnlyMode,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(VpnOnlyModeUnchanged, SavingDoesNotEvaluateAgain) {
    vpnUp();
    HeadlessProgram& p = start(true);
    ASSERT_TRUE(waitAll(running, 0)) << seen();
    size_t from = p.lineCount();
    EXPECT_TRUE(p.result("PauseSession", {true}).is_null());
    ASSERT_TRUE(waitAll(pausedByUser, from)) << seen();

    size_t saved = p.lineCount();
    EXPECT_TRUE(p.result("saveSettings", {GetParam()}).is_null());
    // The evaluation would have run before the reply; records computed
    // after it still show the session paused.
    auto later = laterPasses(p.lineCount(), 2);
    ASSERT_EQ(later.size(), 2u) << seen();
    for (const auto& recs : later) {
        ASSERT_EQ(recs.size(), kDownloads);
        for (const auto& r : recs) EXPECT_TRUE(pausedByUser(r)) << r.dump();
    }
    EXPECT_EQ(warningsSince(saved), 0u);

    // Control: a network change evaluates the mode, and with the VPN up the
    // session resumes.
    from = p.lineCount();
    ip({"addr", "add", "10.99.1.1/24", "dev", "tun0"});
    ASSERT_TRUE(waitAll(running, from)) << seen();
}

INSTANTIATE_TEST_SUITE_P(Settings, VpnOnlyModeUnchanged,
                         ::testing::Values(R"({"enableVPNTraffic": true})",
                                           R"({"enableVPNTraffic": true, "downloadSpeed": 77})"),
                         [](const auto& info) {
                             return info.index == 0 ? std::string("OnlyTheMode")
                                                    : std::string("WithAnotherChange");
                         });

}  // namespace
}  // namespace tvf::test
