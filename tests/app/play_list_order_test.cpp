// The play list's announcements as the page receives them: a refresh tells
// the page to clear its list before any item of the new scan, however long
// handing that call over takes and however many pool threads examine files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "media/play_list.h"
#include "test_support.h"

namespace tvf {
namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    PageCall pageCall() {
        return [this](const std::string& function, const std::vector<std::string>&) {
            // A slow hand-over of the clear: anything that does not wait for
            // it would overtake it here.
            if (function == kClearPlayListFunction) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            std::lock_guard lock(mutex);
            calls.push_back(function);
        };
    }
};

TEST(PlayListOrder, ClearReachesThePageBeforeTheFirstItemOfTheNewScan) {
    test::TempDir dir;
    std::string folder = dir / "dl";
    std::filesystem::create_directories(folder);
    const int files = 24;
    for (int i = 0; i < files; ++i) {
        std::ofstream(folder + "/track" + std::to_string(i) + ".mp3") << "not really audio";
    }
    WorkPool pool(6);
    auto reader = TVFAVMetadataReader::avMetadataReaderWithCacheDir(dir / "cache");
    struct Way {
        const char* name;
        std::function<void(TVFPlayList&)> refresh;
    } ways[] = {
        {"refreshFromPath", [&](TVFPlayList& l) { l.refreshFromPath(folder); }},
        {"clear, then scan",
         [&](TVFPlayList& l) {
             l.removeAllPlayItemsData();
             l.getPlayItemsFromPath(folder);
         }},
    };
    for (const auto& way : ways) {
        Recorder page;
        TVFPlayList list(reader, nullptr, page.pageCall(), pool);
        for (int round = 0; round < 2; ++round) {
            way.refresh(list);
            list.waitUntilIdle();
            std::lock_guard lock(page.mutex);
            ASSERT_EQ(page.calls.size(), static_cast<size_t>(files + 1)) << way.name;
            EXPECT_EQ(page.calls.front(), kClearPlayListFunction) << way.name << " " << round;
            for (size_t i = 1; i < page.calls.size(); ++i) {
                EXPECT_EQ(page.calls[i], kPlayItemAddedFunction) << way.name;
            }
            page.calls.clear();
        }
    }
}

}  // namespace
}  // namespace tvf
