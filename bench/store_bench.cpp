// Timings of the data store and the file tree at 100,000 items.
//   store_bench [count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "selection/file_item.h"
#include "store/torrent_data.h"

using namespace tvf;
using Clock = std::chrono::steady_clock;

namespace {

// Zero-pads the decimal index to 40 characters, the width of a hex SHA-1 string; for example, 7
// becomes 39 zeros followed by 7. Each index gives a distinct value.
std::string hashOf(int i) {
    std::string h = std::to_string(i);
    return std::string(40 - h.size(), '0') + h;
}

std::string linkOf(int i) {
    // A distinct magnet link per index, used as the key for registering and for the lookups.
    return "magnet:?xt=urn:btih:" + hashOf(i) + "&dn=Some%20Torrent%20" + std::to_string(i);
}

// Runs the body once, prints the label padded to 44 columns with its time, and returns the ms so
// totals can be printed.
template <typename F>
double timed(const char* what, F&& body) {
    auto start = Clock::now();
    body();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("%-44s %9.1f ms\n", what, ms);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::printf("items: %d\n", n);

    auto store = std::make_shared<TVFennTorrentData>();
    std::vector<TVFDownloadInfo::Ptr> records;
    records.reserve(n);
    for (int i = 0; i < n; ++i) {
        // All records are parsed before any timing starts, so the timed steps measure only store
        // work.
        records.push_back(TVFDownloadInfo::initWithJsonStr(
            R"({"url": ")" + linkOf(i) + R"(", "name": "Some Torrent )" + std::to_string(i) +
            R"(", "category": "Video", "folder": "/home/u/Downloads"})"));
    }

    timed("empty hand-over to the store queue (x n)", [&] {
        // n empty sync calls measure the bare cost of handing work to the store queue.
        for (int i = 0; i < n; ++i) ltDataQueue().sync([] {});
    });
    timed("register", [&] {
        for (auto& r : records) {
            // Aborts if the store returns any record other than the one passed in; every link here
            // is distinct.
            if (store->registerDownloadInfo(r) != r) std::abort();
        }
    });
    timed("look up each by key", [&] {
        for (int i = 0; i < n; ++i) {
            if (!store->downloadInfoByString(linkOf(i))) std::abort();
        }
    });
    timed("re-key half", [&] {
        for (int i = 0; i < n; i += 2) {
            // Every even record gets a hash and is registered again with no earlier key given.
            records[i]->setTorrentHash(hashOf(i));
            store->reRegisterDownloadInfoByHash(records[i], std::nullopt);
        }
    });
    timed("find same download (after re-keying)", [&] {
        // The probe's link matches no record, so each of the 1000 calls must search and return
        // nothing; any match aborts.
        auto probe = TVFDownloadInfo::initWithJsonStr(R"({"url": "magnet:?none"})");
        for (int i = 0; i < 1000; ++i) {
            if (store->downloadInfoMatchingAnyId(*probe)) std::abort();
        }
    });
    // Every third link (0, 3, 6, ...) goes into the stop queue, so the archive carries a stop
    // queue as well as records.
    for (int i = 0; i < n; i += 3) store->addStopQueue(linkOf(i));

    std::string text;
    TVFennTorrentData::Ptr loaded;
    double write = timed("write archive (JSON text)", [&] { text = store->archiveJsonStr(); });
    double read =
        timed("read archive", [&] { loaded = TVFennTorrentData::fromArchiveJsonStr(text); });
    // The round trip is checked only by the record count.
    if (!loaded || loaded->count() != static_cast<size_t>(n)) std::abort();
    std::printf("%-44s %9.1f ms (%zu bytes)\n", "archive round trip", write + read, text.size());

    std::vector<TVFFileEntryInStorage::Ptr> entries;
    entries.reserve(n);
    for (int i = 0; i < n; ++i) {
        // For example, i=12345 gives Top/cd12/part3/track12345.mp3 with size 13345. With 100000
        // entries that makes 100 cd folders of 10 parts of 100 tracks each.
        entries.push_back(TVFFileEntryInStorage::fileEntryWithPath(
            "Top/cd" + std::to_string(i / 1000) + "/part" + std::to_string(i / 100 % 10) +
                "/track" + std::to_string(i) + ".mp3",
            1000 + i, 1));
    }
    // One flat folder too: the worst case for recounting a folder's children.
    for (int i = 0; i < n / 2; ++i) {
        // n/2 files land in one folder; that is 50000 siblings at the default count.
        entries.push_back(TVFFileEntryInStorage::fileEntryWithPath(
            "Top/flat/f" + std::to_string(i) + ".bin", 1, 1));
    }
    TVFFileItemTree tree;
    double build =
        timed("build file tree", [&] { tree = makeFileItemsFromStorageEntries(entries); });
    double toggle = timed("toggle top folder off and on", [&] {
        // Switching the root off and then on again walks the whole tree twice.
        tree.root()->adjustPrio(0);
        tree.root()->adjustPrio(1);
    });
    // Toggles only the last item of tree.items.
    timed("toggle one file in the flat folder", [&] { tree.items.back()->adjustPrio(0); });
    timed("top folder size", [&] { (void)tree.root()->size(); });
    // Run after the toggles, so the entries take the tree's current priorities.
    timed("update priorities of the entries", [&] { updatePrioEntries(entries, tree.items); });
    std::printf("%-44s %9.1f ms (%zu nodes, %zu files)\n", "tree built and toggled", build + toggle,
                tree.items.size(), entries.size());
    return 0;
}
