// Runs the real `tovinfenn --headless` in a temporary home and talks to it
// through its JSON lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "line_reader.h"
#include "test_support.h"

// The parent's environment is copied into the child's, except for the entries the constructor
// replaces.
extern char** environ;

namespace tvf::test {

// Generous: these wait for events, they do not measure time.
constexpr auto kEventWait = std::chrono::seconds(90);

// A temporary home with XDG folders and a loopback-only preference file.
class TestHome {
  public:
    // The folders are created before the preference file is written, so the program's config path
    // already exists. Each top-level key of extraPrefs replaces the default of that name whole;
    // for example, {"listenPort": 6881} turns the 0 into 6881.
    explicit TestHome(Json extraPrefs = Json::object()) {
        std::filesystem::create_directories(dir / "config/tovinfenn");
        std::filesystem::create_directories(dir / "data");
        std::filesystem::create_directories(dir / "cache");
        Json prefs = {{"DHTRouters", Json::array()},
                      {"bindToInterface", "127.0.0.1"},
                      {"listenPort", 0},
                      {"downloadFolder", dir / "dl"},
                      {"shouldSetDefaultApp", false}};
        for (auto it = extraPrefs.begin(); it != extraPrefs.end(); ++it)
            prefs[it.key()] = it.value();
        // The merged preferences are written once, before any program is started in this home.
        std::ofstream(prefsPath()) << prefs.dump();
    }
    std::string prefsPath() const { return dir / "config/tovinfenn/preferences.json"; }
    Json prefs() const {
        std::ifstream in(prefsPath());
        // Parsing with exceptions off means a missing or broken file yields a discarded value
        // instead of throwing.
        return Json::parse(in, nullptr, false);
    }
    std::string downloadFolder() const { return dir / "dl"; }
    TempDir dir;
};

// Spawns the program with its stdin and stdout on pipes and its stderr in a file. A reader thread
// appends every stdout line to lines_ under mutex_ and wakes waiters through cv_.
class HeadlessProgram {
  public:
    HeadlessProgram(const TestHome& home, std::vector<std::string> extraArgs = {}) : home_(home) {
        int in[2], out[2];
        // Close-on-exec: other programs a test starts must not hold the
        // program's input open (it ends at the end of its input).
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, dup2 puts the pipe ends on descriptors 0 and 1. The copies made by dup2
        // lose close-on-exec, so only these survive the exec.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // The counter gives each run in this test process its own file (stderr-0.txt,
        // stderr-1.txt, …), so a restart in the same home keeps the earlier run's text.
        std::string errPath = home.dir / ("stderr-" + std::to_string(runCounter()++) + ".txt");
        stderrPath_ = errPath;
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);

        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string s = *e;
            // rfind(prefix, 0) == 0 is a prefix test. Inherited HOME and XDG_ entries are dropped
            // so that only the temporary home's values below reach the child.
            if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
            env.push_back(s);
        }
        env.push_back("HOME=" + home.dir.path());
        env.push_back("XDG_CONFIG_HOME=" + home.dir / "config");
        env.push_back("XDG_DATA_HOME=" + home.dir / "data");
        env.push_back("XDG_CACHE_HOME=" + home.dir / "cache");
        std::vector<char*> envp;
        // envp and argv point into the strings of env and args, which stay alive until posix_spawn
        // has returned.
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {TOVINFENN_PATH, "--headless"};
        for (auto& a : extraArgs) args.push_back(a);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, TOVINFENN_PATH, &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        // The parent drops its copies of the child's ends. The child then holds the only write end
        // of stdout, so readLoop sees end of file once the child is gone.
        close(in[0]);
        close(out[1]);
        inFd_ = in[1];
        outFd_ = out[0];
        reader_ = std::thread([this] { readLoop(); });
    }

    // Closing the input is the orderly quit. The destructor waits up to kEventWait for the process
    // to end, then kills and reaps it. The reader is joined only after that, when stdout has
    // closed.
    ~HeadlessProgram() {
        closeInput();
        if (pid_ > 0 && !exited_) {
            // Give the orderly quit its time, then make sure.
            if (!waitExit()) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
        if (outFd_ >= 0) close(outFd_);
    }

    void sendRaw(const std::string& line) {
        std::string l = line + "\n";
        size_t done = 0;
        while (done < l.size()) {
            ssize_t n = write(inFd_, l.data() + done, l.size() - done);
            // A failed or zero write drops the rest of the line without reporting it, for example
            // after closeInput.
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
    void send(const Json& msg) { sendRaw(msg.dump()); }

    // Sends a call and waits for its reply line.
    Json call(const std::string& name, Json args = Json::array()) {
        // Ids start at 1 for each instance and are only advanced here.
        int id = nextId_++;
        send(Json{{"id", id}, {"call", name}, {"args", args}});
        auto reply = waitFor([&](const Json& j) { return j.contains("id") && j["id"] == id; });
        EXPECT_TRUE(reply) << "no reply to " << name;
        // On a timeout or end of output, the caller gets a null Json.
        return reply.value_or(Json());
    }
    // The result of a call that must succeed.
    Json result(const std::string& name, Json args = Json::array()) {
        Json r = call(name, std::move(args));
        EXPECT_FALSE(r.contains("error")) << name << ": " << r.dump();
        // A reply without "result" also yields null.
        return r.contains("result") ? r["result"] : Json();
    }

    // The first line from `from` on that matches, waiting for it.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& pred, size_t from = 0) {
        std::unique_lock lock(mutex_);
        std::optional<Json> found;
        // Each wake-up rescans every line from `from` on. The wait ends at the first match, at end
        // of output, or after kEventWait.
        cv_.wait_for(lock, kEventWait, [&] {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (pred(lines_[i])) {
                    found = lines_[i];
                    return true;
                }
            }
            return eof_;
        });
        // When the wait ends without a match, the lines are scanned once more without waiting.
        if (!found) {
            for (size_t i = from; i < lines_.size(); ++i) {
                if (pred(lines_[i])) return lines_[i];
            }
        }
        return found;
    }
    std::optional<Json> waitShell(const std::string& kind, size_t from = 0) {
        return waitFor([&](const Json& j) { return j.value("shell", "") == kind; }, from);
    }
    std::optional<Json> waitPage(const std::string& fn, size_t from = 0) {
        return waitFor([&](const Json& j) { return j.value("page", "") == fn; }, from);
    }
    // Waits for an UpdateDownloads record that matches.
    std::optional<Json> waitDownload(const std::function<bool(const Json&)>& pred,
                                     size_t from = 0) {
        std::optional<Json> rec;
        waitFor(
            [&](const Json& j) {
                if (j.value("page", "") != "UpdateDownloads") return false;
                // The page's first argument is a JSON text holding an array, and only its first
                // record is tested. Unparsable text is discarded, is not an array, and so never
                // matches.
                Json a = Json::parse(j["args"][0].get<std::string>(), nullptr, false);
                if (!a.is_array() || a.empty() || !pred(a[0])) return false;
                // The caller gets the matching record itself, not the whole line.
                rec = a[0];
                return true;
            },
            from);
        return rec;
    }
    void waitReady() { ASSERT_TRUE(waitShell("ready")) << stderrText(); }

    // The last record the page got for each key from line `from` on, with
    // RemoveDownload applied.
    std::map<std::string, Json> recordsShown(size_t from = 0) {
        std::map<std::string, Json> records;
        std::vector<Json> all = lines();
        for (size_t i = from; i < all.size(); ++i) {
            const Json& j = all[i];
            std::string fn = j.value("page", "");
            if (fn != "UpdateDownloads" && fn != "RemoveDownload") continue;
            Json a = Json::parse(j["args"][0].get<std::string>(), nullptr, false);
            if (!a.is_array()) continue;
            // A later update for the same hash overwrites the earlier one. RemoveDownload carries
            // an array of hashes and erases each of them. For example, update A, update A paused,
            // then remove [A] leaves an empty map.
            if (fn == "UpdateDownloads" && !a.empty()) records[a[0]["hash"]] = a[0];
            if (fn == "RemoveDownload") {
                for (const auto& k : a) records.erase(k.get<std::string>());
            }
        }
        return records;
    }

    size_t lineCount() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }
    std::vector<Json> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    void closeInput() {
        if (inFd_ >= 0) {
            close(inFd_);
            inFd_ = -1;
        }
    }
    void signal(int sig) { kill(pid_, sig); }
    // Waits for the process to end; true with its exit status kept.
    bool waitExit() {
        // Polls every 50 ms with WNOHANG until the deadline. It returns true only once the child
        // is reaped, with the wait status kept in status_. A false result leaves the process as it
        // was.
        auto deadline = std::chrono::steady_clock::now() + kEventWait;
        while (std::chrono::steady_clock::now() < deadline) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = st;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool running() {
        if (exited_) return false;
        int st = 0;
        // waitpid returns 0 with WNOHANG only while the child exists and has not yet ended.
        return waitpid(pid_, &st, WNOHANG) == 0;
    }
    int status() const { return status_; }
    pid_t pid() const { return pid_; }
    std::string stderrText() const {
        std::ifstream in(stderrPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

  private:
    // This function-local static is shared by every HeadlessProgram in the test process.
    static int& runCounter() {
        static int n = 0;
        return n;
    }
    void readLoop() {
        test::readLinesUntilEof(outFd_, [this](std::string line) {
            Json j = Json::parse(line, nullptr, false);
            std::lock_guard lock(mutex_);
            // A line that is not JSON is kept raw in badLines_. It is stored in lines_ as
            // {"unparsable": line}, so indices still follow output order and `from` offsets stay
            // valid.
            if (j.is_discarded()) {
                badLines_.push_back(line);
                j = Json{{"unparsable", line}};
            }
            lines_.push_back(std::move(j));
            cv_.notify_all();
        });
        std::lock_guard lock(mutex_);
        // End of file is set after the last line is appended, so waiters stop waiting instead of
        // running to the timeout.
        eof_ = true;
        cv_.notify_all();
    }

    // This is a reference, so the TestHome must outlive the program object.
    const TestHome& home_;
    pid_t pid_ = -1;
    int inFd_ = -1;
    int outFd_ = -1;
    int nextId_ = 1;
    bool exited_ = false;
    // The status stays -1 until waitExit has reaped the child.
    int status_ = -1;
    std::string stderrPath_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Json> lines_;
    std::vector<std::string> badLines_;
    bool eof_ = false;
};

}  // namespace tvf::test
