// The program's side of the media helper (tovinfenn-media): every content
// examination of a downloaded file (type test, tags, covers, MediaInfo,
// frame grab, thumbnail) runs in one of a few helper processes, so that a
// decoder fault costs one file's metadata, never the program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/play_list.h"

namespace tvf {

class MediaHelperClient {
  public:
    struct Options {
        std::string helperPath;
        // A file whose answer takes longer costs the helper its life.
        std::chrono::milliseconds timeout{20000};
        // Helpers running at once (each examines one file at a time).
        size_t maxHelpers = 2;
        // A helper is retired after this many files (its CPU time limit
        // covers its whole life).
        size_t filesPerHelper = 500;
    };

    explicit MediaHelperClient(Options options);
    // Ends the helpers and waits for them.
    ~MediaHelperClient();
    // Waits for running examinations, then ends the idle helpers and waits
    // for them; later examinations start new ones.
    void endHelpers();
    MediaHelperClient(const MediaHelperClient&) = delete;
    MediaHelperClient& operator=(const MediaHelperClient&) = delete;

    // The program's client, with the helper found by defaultHelperPath().
    static MediaHelperClient& shared();
    // $TVF_MEDIA_HELPER when set; else tovinfenn-media beside the running
    // executable; in test builds, the one in the build tree.
    static std::string defaultHelperPath();

    // Examines one file in a helper. A helper that crashes, does not answer
    // within the time limit or answers what a helper never says is ended (the
    // next file starts a new one); the file then keeps what was learnt before
    // (its type when known, no reader data) and the log gets an info line.
    MediaExamination examine(const std::string& path, const std::optional<std::string>& type);

    // Helpers ended because they failed (tests and benchmarks).
    size_t failures() const { return failures_.load(); }
    // Helpers started so far.
    size_t starts() const { return starts_.load(); }
    // The largest peak resident size of an ended helper, in KiB.
    long peakHelperRssKiB() const { return peakRssKiB_.load(); }

  private:
    struct Helper {
        pid_t pid = -1;
        int fd = -1;
        std::string buffer;  // read but not yet consumed
        size_t served = 0;
    };
    using HelperPtr = std::unique_ptr<Helper>;

    HelperPtr checkout();
    void checkin(HelperPtr helper);
    HelperPtr spawn();
    void end(HelperPtr helper, bool kill);
    bool sendLine(Helper& h, const std::string& line, std::chrono::steady_clock::time_point until);
    // One line without its newline; nothing on end of file, error, time-out
    // (`timedOut` set) or an over-long line.
    std::optional<std::string> readLine(Helper& h, std::chrono::steady_clock::time_point until,
                                        bool& timedOut);

    Options options_;
    std::mutex mutex_;
    std::condition_variable available_;
    std::vector<HelperPtr> idle_;
    size_t running_ = 0;  // checked out or idle
    std::atomic<size_t> failures_{0};
    std::atomic<size_t> starts_{0};
    std::atomic<long> peakRssKiB_{0};
    std::atomic<bool> startErrorLogged_{false};
};

}  // namespace tvf
