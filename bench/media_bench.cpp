// Play list scan of a large download folder: how soon the first item is
// announced, when the last one is, and what it costs, with the media helper
// processes (the program's way) or examined in this process (to compare).
//
//   media_bench [files=10000] [media=1000] [helper|inprocess]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "media/media_helper_client.h"
#include "media/play_list.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs ffmpeg through the shell with overwrite, quiet logging and no stdin read, and reports true
// only when the command exits with status zero.
bool ffmpeg(const std::string& args) {
    std::string cmd = "ffmpeg -y -hide_banner -loglevel error -nostdin " + args;
    return std::system(cmd.c_str()) == 0;
}

// Converts any steady_clock duration to fractional milliseconds; for example, 1500 µs gives 1.5.
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Adds user and system time in seconds. For example, a utime of 1 s 400000 µs and a stime of 0 s
// 200000 µs give 1.6. With RUSAGE_CHILDREN only children that have ended and been waited for are
// counted.
double cpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    // The counts are parsed with atoi, so a non-numeric argument gives 0. If media exceeds total,
    // every file made is media, fewer than media items can be announced, and the exit code becomes
    // 2.
    int total = argc > 1 ? std::atoi(argv[1]) : 10000;
    int media = argc > 2 ? std::atoi(argv[2]) : 1000;
    // Any third argument other than "inprocess", including "helper" or none at all, selects the
    // helper processes.
    bool inProcess = argc > 3 && std::string(argv[3]) == "inprocess";

    tvf::test::TempDir tmp;
    const std::string dl = tmp / "Downloads";
    fs::create_directories(dl);
    // Two short seed files are made once: a 2 s tone as mp3 with a title, and a 3 s 160x90 test
    // video at 10 fps. Every media entry is copied from one of them.
    if (!ffmpeg("-f lavfi -i sine=d=2 -metadata title=Tone " + tmp / "seed.mp3") ||
        !ffmpeg("-f lavfi -i testsrc=d=3:s=160x90:r=10 -pix_fmt yuv420p " + tmp / "seed.mp4")) {
        std::fprintf(stderr, "ffmpeg failed\n");
        return 1;
    }
    // 100 folders; media alternate mp3 and mp4; the rest are the usual
    // companions of downloads, some of which only the content test can judge.
    const char* others[] = {"txt", "nfo", "jpg", "cue", "srt", "", "bin", "log"};
    // Files are spread round-robin over album0 to album99; for example, i=250 becomes
    // album50/f250. The first `media` indexes are media, with even ones mp3 and odd ones mp4.
    for (int i = 0; i < total; ++i) {
        std::string folder = dl + "/album" + std::to_string(i % 100);
        fs::create_directories(folder);
        std::string name = folder + "/f" + std::to_string(i);
        if (i < media) {
            bool audio = i % 2 == 0;
            fs::copy_file(tmp / (audio ? "seed.mp3" : "seed.mp4"),
                          name + (audio ? ".mp3" : ".mp4"));
        } else {
            // The extension is picked by i % 8. The empty entry gives a file with no extension;
            // for example, f1005 (1005 % 8 = 5) has no dot.
            const char* ext = others[i % 8];
            FILE* f = std::fopen((name + (*ext ? "." : "") + ext).c_str(), "wb");
            std::fputs("not media, just some text for the content test\n", f);
            std::fclose(f);
        }
    }

    // hardware_concurrency may return 0, so the pool gets at least one thread.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    tvf::WorkPool pool(threads);
    auto reader = tvf::TVFAVMetadataReader::avMetadataReaderWithCacheDir(tmp / "cache");
    std::atomic<int> added{0};
    std::mutex m;
    Clock::time_point first{}, last{};
    Clock::time_point start;
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    double childCpu0 = cpuSeconds(RUSAGE_CHILDREN);
    size_t helperStarts = 0, helperFailures = 0;
    long helperRssKiB = 0;
    tvf::MediaHelperClient::Options options;
    options.helperPath = tvf::MediaHelperClient::defaultHelperPath();
    // The thread count is held to 2..4 helpers; for example, 8 threads give 4 and 1 thread gives
    // 2.
    options.maxHelpers = std::clamp<size_t>(threads, 2, 4);
    auto client = std::make_unique<tvf::MediaHelperClient>(options);
    {
        // The helper lambda captures client by reference, so client must outlive the list. The
        // list lives in this inner scope, which ends before endHelpers.
        tvf::MediaExaminer examiner = tvf::examineInProcess;
        if (!inProcess) {
            examiner = [&](const std::string& path, const std::optional<std::string>& type) {
                return client->examine(path, type);
            };
        }
        tvf::TVFPlayList list(
            reader, nullptr,
            [&](const std::string& f, const std::vector<std::string>&) {
                // Only PlayItemAdded notifications count. The mutex keeps the counter and the
                // first and last stamps consistent when pool threads call this at once.
                if (f != "PlayItemAdded") return;
                auto now = Clock::now();
                std::lock_guard lock(m);
                // The post-increment yields the earlier count, so only the very first announcement
                // sets first; every announcement overwrites last.
                if (added++ == 0) first = now;
                last = now;
            },
            pool, examiner);
        start = Clock::now();
        list.getPlayItemsFromPath(dl);
        // scanned marks only the return of the scan call. waitUntilIdle then blocks, and
        // announcements made in the meantime still move last.
        auto scanned = Clock::now();
        list.waitUntilIdle();
        std::printf("files %d, media %d, pool threads %u, examined %s\n", total, media, threads,
                    inProcess ? "in process" : "by helper processes");
        std::printf("scan returned after   %8.1f ms\n", ms(scanned - start));
    }
    // The helpers end here, and their CPU time counts from now on.
    client->endHelpers();
    helperStarts = client->starts();
    helperFailures = client->failures();
    helperRssKiB = client->peakHelperRssKiB();
    double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    // ffmpeg ran through std::system before childCpu0 was taken, so subtracting the baseline
    // leaves only the helpers' time.
    double childCpu = cpuSeconds(RUSAGE_CHILDREN) - childCpu0;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("first PlayItemAdded   %8.1f ms\n", ms(first - start));
    std::printf("last PlayItemAdded    %8.1f ms\n", ms(last - start));
    std::printf("items announced       %8d\n", added.load());
    // Cores busy is total CPU divided by the wall time to the last announcement; for example, 6 s
    // over 2000 ms gives 3.00.
    std::printf("CPU time              %8.1f s (%.2f cores busy)\n", cpu + childCpu,
                (cpu + childCpu) / (ms(last - start) / 1000.0));
    std::printf("  of which helpers    %8.1f s (%zu started, %zu failed)\n", childCpu, helperStarts,
                helperFailures);
    // ru_maxrss is in KiB on Linux, hence the division by 1024 for MB.
    std::printf("peak RSS              %8.1f MB\n", ru.ru_maxrss / 1024.0);
    if (!inProcess) std::printf("peak RSS of a helper  %8.1f MB\n", helperRssKiB / 1024.0);
    // The exit code is 0 only when exactly `media` items were announced, otherwise 2; 1 is
    // reserved for a failed ffmpeg.
    return added.load() == media ? 0 : 2;
}
