// The main thread hands engine work over and never waits for it: while the
// engine's queue is busy, later input is still handled; the deferred replies
// keep call order and come only once what they acknowledge is on disk.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "../engine/torrent_fixture.h"
#include "app/app_delegate.h"
#include "common/queues.h"
#include "engine/torrent_engine.h"
#include "headless_program.h"
#include "shell/headless/headless_shell.h"

namespace tvf::test {
namespace {

namespace fs = std::filesystem;

std::string torrentFileRecord(const std::string& path) {
    return Json{{"file", path}, {"url", "file://" + path}}.dump();
}

// Every journal file below the download folder, as text.
std::string journalText(const std::string& downloadFolder) {
    std::string text;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(downloadFolder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".journal") continue;
        std::ifstream in(it->path());
        text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
}

// The headless shell with the whole core in this process, on pipes, its main
// loop on a thread of its own: the test can occupy the engine's queue.
class InProcessHeadless {
  public:
    explicit InProcessHeadless(const TestHome& home)
        : home_(home),
          config_("XDG_CONFIG_HOME", home.dir / "config"),
          data_("XDG_DATA_HOME", home.dir / "data"),
          cache_("XDG_CACHE_HOME", home.dir / "cache"),
          homeEnv_("HOME", home.dir.path()) {
        int in[2], out[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        inWrite_ = in[1];
        inRead_ = in[0];
        outRead_ = out[0];
        outWrite_ = out[1];
        loop_ = g_main_loop_new(g_main_context_default(), FALSE);
        shell_ = std::make_unique<HeadlessShell>(loop_, inRead_, outWrite_);
        delegate_ = TVFAppDelegate::create(*shell_, nullptr, home.dir / "logs",
                                           TVFAppDelegate::DesktopDefaults::onlyOnRequest);
        shell_->setDelegate(delegate_);
        reader_ = std::thread([this] { readLines(); });
        // The start-up steps the program's entry point runs, on the loop's
        // thread.
        runOnMain([this] {
            delegate_->applicationWillFinishLaunching();
            delegate_->applicationDidFinishLaunching();
            shell_->startInput();
        });
        loopThread_ = std::thread([this] { g_main_loop_run(loop_); });
    }

    ~InProcessHeadless() {
        if (inWrite_ >= 0) close(inWrite_);  // end of input: the orderly quit
        if (loopThread_.joinable()) loopThread_.join();
        shell_->stop();
        delegate_.reset();
        shell_.reset();
        close(outWrite_);
        if (reader_.joinable()) reader_.join();
        close(outRead_);
        close(inRead_);
        g_main_loop_unref(loop_);
    }

    void send(const Json& message) {
        std::string line = message.dump() + "\n";
        ASSERT_EQ(write(inWrite_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The first line from `from` on that matches; waits for it.
    std::optional<std::pair<size_t, Json>> waitFor(const std::function<bool(const Json&)>& pred,
                                                   size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<std::pair<size_t, Json>> found;
        cv_.wait_for(lock, kEventWait, [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (pred(lines_[i])) {
                    found.emplace(i, lines_[i]);
                    return true;
                }
            }
            return eof_;
        });
        return found;
    }
    std::optional<std::pair<size_t, Json>> waitReply(int id) {
        return waitFor([id](const Json& j) { return j.contains("id") && j["id"] == id; });
    }
    std::vector<Json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Runs `check` with the line that matches `pred` as soon as the reader
    // has it, before the reader takes the next line.
    void onLine(std::function<bool(const Json&)> pred, std::function<void(const Json&)> check) {
        std::lock_guard lock(mutex_);
        watchPred_ = std::move(pred);
        watchCheck_ = std::move(check);
    }

  private:
    void readLines() {
        test::readLinesUntilEof(outRead_, [this](std::string line) {
            Json j = Json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            if (watchPred_ && watchPred_(j)) {
                watchCheck_(j);
                watchPred_ = nullptr;
            }
            lines_.push_back(std::move(j));
            cv_.notify_all();
        });
        std::lock_guard lock(mutex_);
        eof_ = true;
        cv_.notify_all();
    }

    const TestHome& home_;
    ScopedEnv config_, data_, cache_, homeEnv_;
    int inWrite_ = -1, inRead_ = -1, outRead_ = -1, outWrite_ = -1;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<HeadlessShell> shell_;
    std::shared_ptr<TVFAppDelegate> delegate_;
    std::thread reader_;
    std::thread loopThread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    bool eof_ = false;
    std::function<bool(const Json&)> watchPred_;
    std::function<void(const Json&)> watchCheck_;
};

// The engine's queue is held by the test; an addition, a request on it, a
// page reload and cheap calls follow. The cheap calls' effects show while the
// engine is still held; no reply overtakes the addition's; the addition's
// reply comes once its record is in the journal on disk.
TEST(EngineHandover, MainThreadAnswersWhileTheEngineQueueIsBusy) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    MadeTorrent t = makeTorrent(home.dir / "src", "busy", {{"busy/a.bin", 40000}});
    InProcessHeadless p(home);
    ASSERT_TRUE(p.waitFor([](const Json& j) { return j.value("shell", "") == "ready"; }));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> holding;
    ltQueue().async([released, &holding] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().wait();

    bool onDiskWhenAnswered = false;
    p.onLine([](const Json& j) { return j.contains("id") && j["id"] == 1; },
             [&](const Json&) {
                 onDiskWhenAnswered =
                     journalText(home.downloadFolder()).find(t.hash) != std::string::npos;
             });
    p.send(Json{{"id", 1}, {"call", "AddTorrent"}, {"args", {torrentFileRecord(t.torrentFile)}}});
    p.send(Json{{"id", 2}, {"call", "StopTorrent"}, {"args", {t.hash}}});
    // A page load while the program runs hands the engine's part over too.
    p.send(Json{{"shell", "reload"}});
    p.send(Json{{"id", 3}, {"call", "getSettings"}});
    p.send(Json{{"id", 4}, {"call", "SetTitle"}, {"args", {"still here"}}});
    p.send(Json{{"id", 5}, {"call", "NoSuchCommand"}});

    // The main thread handled the later calls while the engine was held.
    auto title = p.waitFor([](const Json& j) { return j.value("shell", "") == "title"; });
    ASSERT_TRUE(title);
    EXPECT_EQ((*title).second["text"], "still here");
    for (const auto& line : p.lines()) {
        EXPECT_FALSE(line.contains("id")) << "a reply before the engine ran: " << line.dump();
    }
    EXPECT_EQ(journalText(home.downloadFolder()).find(t.hash), std::string::npos);
    size_t readyLines = 0;
    for (const auto& line : p.lines()) readyLines += line.value("shell", "") == "ready";
    EXPECT_EQ(readyLines, 1u);

    release.set_value();
    auto reloaded = p.waitFor([](const Json& j) { return j.value("shell", "") == "ready"; },
                              (*title).first + 1);
    EXPECT_TRUE(reloaded);
    auto last = p.waitReply(5);
    ASSERT_TRUE(last);
    EXPECT_TRUE(onDiskWhenAnswered);
    // Replies in call order, each with its own answer.
    std::vector<Json> replies;
    for (const auto& line : p.lines()) {
        if (line.contains("id")) replies.push_back(line);
    }
    ASSERT_EQ(replies.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(replies[i]["id"], i + 1);
    EXPECT_EQ(replies[0]["result"], t.hash);
    EXPECT_TRUE(replies[1]["result"].is_null());
    EXPECT_TRUE(replies[2]["result"].is_string());
    EXPECT_EQ(replies[4]["error"], kNoSuchCommand);
    // The stop found the download the addition before it brought.
    EXPECT_NE(journalText(home.downloadFolder()).find("\"stop\""), std::string::npos);
}

// A stop sent right behind the addition it names, neither waited for: once
// the stop is answered, a kill -9 loses neither.
TEST(EngineHandover, PipelinedAddAndStopSurviveKillNine) {
    TestHome home(Json{{"shouldConfirmTorrentAdd", false}});
    MadeTorrent t = makeTorrent(home.dir / "src", "piped", {{"piped/a.bin", 40000}});
    {
        HeadlessProgram p(home);
        p.waitReady();
        p.send(
            Json{{"id", 1}, {"call", "AddTorrent"}, {"args", {torrentFileRecord(t.torrentFile)}}});
        p.send(Json{{"id", 2}, {"call", "StopTorrent"}, {"args", {t.hash}}});
        auto stop = p.waitFor([](const Json& j) { return j.contains("id") && j["id"] == 2; });
        ASSERT_TRUE(stop);
        p.signal(SIGKILL);
        ASSERT_TRUE(p.waitExit());
    }
    HeadlessProgram p(home);
    p.waitReady();
    auto shown = p.waitDownload([&](const Json& r) { return r["hash"] == t.hash; });
    ASSERT_TRUE(shown) << p.stderrText();
    EXPECT_EQ((*shown)["paused"], true);
}

}  // namespace
}  // namespace tvf::test
