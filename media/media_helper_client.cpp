/*
 * Keeps a pool of helper processes, each holding one end of a Unix socket pair, and gives each
 * helper one file's examination at a time. examine checks a helper out (an idle one, or a new one
 * while fewer than maxHelpers exist), sends one request line and reads the type and reader lines
 * under a single deadline. It then checks the helper back in or, on any failure, kills and reaps
 * it. mutex_ guards idle_ and running_, available_ wakes callers waiting for a slot, and the
 * counters are atomics read without the lock.
 */
#include "media/media_helper_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "media/media_helper_protocol.h"
#include "system/log.h"

extern char** environ;

namespace tvf {

namespace {

using Clock = std::chrono::steady_clock;

// The helper finds its end of the socket here.
constexpr int kHelperChannelFd = 3;

// Milliseconds until the deadline: 0 once it has passed, at most INT_MAX, the range poll accepts.
int millisecondsLeft(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool isExecutable(const std::string& path) {
    return !path.empty() && access(path.c_str(), X_OK) == 0;
}

}  // namespace

MediaHelperClient::MediaHelperClient(Options options) : options_(std::move(options)) {
    // Zero would let no helper run, or retire every helper before its first file, so both are
    // raised to 1.
    if (options_.maxHelpers == 0) options_.maxHelpers = 1;
    if (options_.filesPerHelper == 0) options_.filesPerHelper = 1;
}

MediaHelperClient::~MediaHelperClient() {
    endHelpers();
}

void MediaHelperClient::endHelpers() {
    std::unique_lock lock(mutex_);
    // Every examination gives its helper back before returning.
    available_.wait(lock, [&] { return idle_.size() == running_; });
    auto helpers = std::move(idle_);
    idle_.clear();
    running_ = 0;
    lock.unlock();
    for (auto& h : helpers) end(std::move(h), false);
}

MediaHelperClient& MediaHelperClient::shared() {
    // Never destroyed: helpers see the end of their socket when the program
    // ends, and quit.
    static MediaHelperClient* client = [] {
        Options o;
        o.helperPath = defaultHelperPath();
        // hardware_concurrency may report 0; the clamp turns that into 2 and caps larger machines
        // at 4.
        o.maxHelpers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 4);
        return new MediaHelperClient(o);
    }();
    return *client;
}

std::string MediaHelperClient::defaultHelperPath() {
    if (const char* env = std::getenv("TVF_MEDIA_HELPER"); env && *env) return env;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string exe(self, static_cast<size_t>(n));
        // With no '/' in the link, rfind gives npos, plus one is 0, so only the bare name is left.
        std::string beside = exe.substr(0, exe.rfind('/') + 1) + "tovinfenn-media";
        if (isExecutable(beside)) return beside;
    }
#ifdef TVF_MEDIA_HELPER_BUILD_PATH
    if (isExecutable(TVF_MEDIA_HELPER_BUILD_PATH)) return TVF_MEDIA_HELPER_BUILD_PATH;
#endif
    return "tovinfenn-media";
}

MediaHelperClient::HelperPtr MediaHelperClient::checkout() {
    std::unique_lock lock(mutex_);
    // Waits while every allowed helper is busy; checkin, a failed examination and a failed spawn
    // all notify.
    available_.wait(lock, [&] { return !idle_.empty() || running_ < options_.maxHelpers; });
    if (!idle_.empty()) {
        HelperPtr h = std::move(idle_.back());
        idle_.pop_back();
        // An idle helper says nothing: one that did (or ended meanwhile, at
        // its CPU limit say) is replaced before it costs a file.
        struct pollfd p {
            h->fd, POLLIN, 0
        };
        // A zero timeout: 0 means nothing readable and no hang-up, so the helper is handed out as
        // it is.
        if (poll(&p, 1, 0) == 0) return h;
        lock.unlock();
        end(std::move(h), true);
        lock.lock();
        // The replaced helper's slot is freed here and taken again just below for its successor.
        --running_;
    }
    ++running_;
    lock.unlock();
    HelperPtr h = spawn();
    if (!h) {
        lock.lock();
        --running_;
        available_.notify_all();
    }
    return h;
}

void MediaHelperClient::checkin(HelperPtr helper) {
    std::unique_lock lock(mutex_);
    // A null helper, or one that has served filesPerHelper files, gives up its slot instead of
    // going idle.
    if (helper && helper->served < options_.filesPerHelper) {
        idle_.push_back(std::move(helper));
        available_.notify_all();
        return;
    }
    --running_;
    available_.notify_all();
    lock.unlock();
    if (helper) end(std::move(helper), false);
}

MediaHelperClient::HelperPtr MediaHelperClient::spawn() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        logError("can't start the media helper: %@", std::string(std::strerror(errno)));
        return nullptr;
    }
    // dup2 onto the same number would keep close-on-exec set.
    int childEnd = sv[1];
    if (childEnd == kHelperChannelFd) {
        // The copy lands on 10 or above, away from fd 3, so the dup2 below is a real copy and
        // clears close-on-exec in the child.
        childEnd = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
        close(sv[1]);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The helper's standard input and output go to /dev/null; standard error stays the program's.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, childEnd, kHelperChannelFd);
    // Nothing else of the program's reaches the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, kHelperChannelFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program's blocked signals and handlers are its own.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string path = options_.helperPath;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn uses the path as given, with no PATH search; argv[0] is that same path.
    int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent keeps only sv[0], so the helper holds the other end alone.
    close(childEnd);
    if (rc != 0) {
        close(sv[0]);
        // Once: every file would say the same.
        if (!startErrorLogged_.exchange(true))
            logError("can't start the media helper %@: %@", path, std::string(std::strerror(rc)));
        return nullptr;
    }
    ++starts_;
    auto h = std::make_unique<Helper>();
    h->pid = pid;
    h->fd = sv[0];
    return h;
}

void MediaHelperClient::end(HelperPtr helper, bool kill) {
    if (!helper) return;
    // Only failed or stale helpers are killed; a retired one quits on its own once its socket
    // closes.
    if (kill) ::kill(helper->pid, SIGKILL);
    // The helper quits at the end of its input.
    close(helper->fd);
    int status = 0;
    struct rusage ru {};
    // Reaps the helper, retrying when a signal interrupts the wait; ru_maxrss is its peak resident
    // size in KiB on Linux.
    while (wait4(helper->pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    long rss = peakRssKiB_.load();
    // Moves the shared peak only upward; a failed compare-exchange reloads rss and tries again.
    while (ru.ru_maxrss > rss && !peakRssKiB_.compare_exchange_weak(rss, ru.ru_maxrss)) {
    }
}

bool MediaHelperClient::sendLine(Helper& h, const std::string& line, Clock::time_point until) {
    size_t sent = 0;
    while (sent < line.size()) {
        // No SIGPIPE when the helper has gone: the send fails instead.
        ssize_t n = send(h.fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd p {
                h.fd, POLLOUT, 0
            };
            int left = millisecondsLeft(until);
            if (left == 0 || poll(&p, 1, left) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

std::optional<std::string> MediaHelperClient::readLine(Helper& h, Clock::time_point until,
                                                       bool& timedOut) {
    timedOut = false;
    for (;;) {
        size_t nl = h.buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = h.buffer.substr(0, nl);
            h.buffer.erase(0, nl + 1);
            return line;
        }
        // More than the limit buffered with no newline yet ends the read as an over-long line.
        if (h.buffer.size() > kMediaHelperMaxLine) return std::nullopt;
        struct pollfd p {
            h.fd, POLLIN, 0
        };
        int left = millisecondsLeft(until);
        // A deadline already passed skips poll and counts as a time-out.
        int r = left == 0 ? 0 : poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) timedOut = true;
        if (r <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = recv(h.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // recv returning 0 means the helper closed its end; timedOut stays false, so examine
        // reports that it ended.
        if (n <= 0) return std::nullopt;
        h.buffer.append(chunk, static_cast<size_t>(n));
    }
}

MediaExamination MediaHelperClient::examine(const std::string& path,
                                            const std::optional<std::string>& type) {
    MediaExamination out;
    // Starts from the caller's type, so each failure below returns what was known before.
    out.type = type;
    HelperPtr h = checkout();
    if (!h) {
        logInfo("no media helper; %@ keeps its base record", path);
        return out;
    }
    // Counted before the exchange, so a helper that fails has still used up one of its files.
    ++h->served;
    // One deadline covers the request and both answer lines together.
    auto until = Clock::now() + options_.timeout;
    const char* failure = nullptr;
    bool timedOut = false;
    auto silence = [&] { return timedOut ? "did not answer in time" : "ended without an answer"; };
    if (!sendLine(*h, encodeMediaHelperRequest({path, type}), until)) {
        failure = "did not take the request";
    } else if (auto line = readLine(*h, until, timedOut); !line) {
        failure = silence();
    } else if (auto found = parseMediaHelperType(*line); !found) {
        failure = "gave an answer that makes no sense";
    } else if (type && *found != type) {
        failure = "changed the file's type";
    } else {
        out.type = *found;
        if (!out.type) {
            // Not media: the helper sends no reader line, so it goes straight back to the pool.
            checkin(std::move(h));
            return out;
        }
        if (auto readerLine = readLine(*h, until, timedOut); !readerLine) {
            failure = silence();
        } else if (auto reader = parseMediaHelperReader(*readerLine); !reader) {
            failure = "gave an answer that makes no sense";
        } else {
            out.reader = *reader;
            checkin(std::move(h));
            return out;
        }
    }
    ++failures_;
    logInfo("media helper %@ on %@; it is restarted and the file keeps its base record", failure,
            path);
    // A failed helper is killed and its slot freed here, not through checkin, so it never rejoins
    // idle_.
    end(std::move(h), true);
    {
        std::lock_guard lock(mutex_);
        --running_;
        available_.notify_all();
    }
    return out;
}

}  // namespace tvf
