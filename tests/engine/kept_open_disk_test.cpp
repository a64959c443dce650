// The kept-open disk back-end under real libtorrent sessions on 127.0.0.1:
// downloads land byte for byte, part files, renames, moves, a full disk,
// seeding (reads) and checking existing files.
#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <sstream>

#include "common/dir_utils.h"
#include "engine/disk/disk_modes.h"
#include "engine/torrent_fixture.h"
#include "small_disk.h"
#include "test_support.h"

namespace tvf::test {
namespace {

namespace lt = libtorrent;
namespace fs = std::filesystem;

// A libtorrent session on loopback with one of the program's disk modes,
// keeping track of the alerts the tests wait for.
class DiskSession {
  public:
    explicit DiskSession(const std::string& mode = disk::kModeKeptOpen) {
        lt::settings_pack s = loopbackSettings();
        s.set_int(lt::settings_pack::alert_mask, lt::alert_category::error |
                                                     lt::alert_category::status |
                                                     lt::alert_category::storage);
        lt::session_params params(std::move(s));
        params.disk_io_constructor = disk::diskIOConstructor(mode);
        ses_ = std::make_unique<lt::session>(std::move(params));
    }

    lt::torrent_handle add(const MadeTorrent& t, const std::string& savePath,
                           const std::function<void(lt::add_torrent_params&)>& tweak = {}) {
        lt::add_torrent_params p;
        p.ti = std::make_shared<lt::torrent_info>(t.torrentFile);
        p.save_path = savePath;
        p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        if (tweak) tweak(p);
        return ses_->add_torrent(std::move(p));
    }

    void connect(const lt::torrent_handle& h, int port) {
        h.connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), std::uint16_t(port)));
    }

    int port() const { return ses_->listen_port(); }

    lt::torrent_handle seed(const MadeTorrent& t) {
        return add(t, t.dataDir,
                   [](lt::add_torrent_params& p) { p.flags |= lt::torrent_flags::seed_mode; });
    }

    void limitUpload(int bytesPerSecond) { limitUploadToAllPeers(*ses_, bytesPerSecond); }

    // Reads the alerts that arrived so far.
    void pump() {
        std::vector<lt::alert*> alerts;
        ses_->pop_alerts(&alerts);
        for (lt::alert* a : alerts) {
            if (lt::alert_cast<lt::torrent_finished_alert>(a)) ++finished;
            if (lt::alert_cast<lt::hash_failed_alert>(a)) ++hashFailures;
            if (lt::alert_cast<lt::storage_moved_alert>(a)) ++moved;
            if (lt::alert_cast<lt::file_renamed_alert>(a)) ++renamed;
            if (lt::alert_cast<lt::torrent_checked_alert>(a)) ++checked;
            if (auto* e = lt::alert_cast<lt::file_error_alert>(a)) {
                fileErrors.push_back(e->error.message());
                fileErrorOps.push_back(e->op);
            }
            if (auto* e = lt::alert_cast<lt::storage_moved_failed_alert>(a))
                fileErrors.push_back(e->error.message());
            if (auto* e = lt::alert_cast<lt::file_rename_failed_alert>(a))
                fileErrors.push_back(e->error.message());
        }
    }

    // Pumps alerts until `cond` holds (or a generous deadline passes).
    bool waitUntil(const std::function<bool()>& cond, double seconds = 60) {
        return waitFor(
            [&] {
                pump();
                return cond();
            },
            seconds);
    }

    int finished = 0;
    int hashFailures = 0;
    int moved = 0;
    int renamed = 0;
    int checked = 0;
    std::vector<std::string> fileErrors;
    std::vector<lt::operation_t> fileErrorOps;

  private:
    std::unique_ptr<lt::session> ses_;
};

// Every real file of `t` under `savePath` (renamed ones at their new name)
// holds the seeder's bytes.
void expectSameBytes(const MadeTorrent& t, const std::string& savePath,
                     const std::map<int, std::string>& renames = {}) {
    lt::torrent_info ti(t.torrentFile);
    const lt::file_storage& files = ti.files();
    int compared = 0;
    for (lt::file_index_t i : files.file_range()) {
        if (files.pad_file_at(i)) continue;
        auto r = renames.find(static_cast<int>(i));
        fs::path got = r != renames.end() ? fs::path(savePath) / r->second
                                          : fs::path(files.file_path(i, savePath));
        std::string want = DirUtils::readFile(files.file_path(i, t.dataDir)).value_or("");
        std::string have = DirUtils::readFile(got).value_or("");
        EXPECT_EQ(have.size(), want.size()) << got;
        EXPECT_TRUE(have == want) << got << " differs";
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

const lt::create_flags_t kV1 = lt::create_torrent::v1_only;

// Sizes that make 16 KiB blocks straddle files.
std::vector<std::pair<std::string, int64_t>> manyFiles(const std::string& top) {
    return {{top + "/a.bin", 1000},  {top + "/b.bin", 40000},          {top + "/sub/c.bin", 7},
            {top + "/d.bin", 70001}, {top + "/e.bin", 16384},          {top + "/g.bin", 0},
            {top + "/h.bin", 5},     {top + "/sub/deep/f.bin", 123457}};
}

enum class Twist { None, UnwantedThenWanted, RenameMidway, MoveMidway };

struct DownloadCase {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;
    int pieceSize;
    lt::create_flags_t flags;
    Twist twist;
};

// Named in test output by its name, not its bytes.
void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class KeptOpenDownload : public ::testing::TestWithParam<DownloadCase> {};

TEST_P(KeptOpenDownload, LandsTheSeedersBytes) {
    const DownloadCase& c = GetParam();
    TempDir dir;
    MadeTorrent t = makeTorrent(dir.path(), c.name, c.files, c.pieceSize, "", c.flags);
    DiskSession seeder(disk::kModePosix);
    seeder.seed(t);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    // Slow enough that the twist happens while blocks are still arriving.
    if (c.twist == Twist::RenameMidway || c.twist == Twist::MoveMidway)
        seeder.limitUpload(256 * 1024);

    // The second file (by path) is not wanted at first: its blocks that
    // share pieces with wanted files go to the part file.
    lt::torrent_info ti(t.torrentFile);
    const std::string unwantedPath = c.files.size() > 1 ? c.files[1].first : "";
    lt::file_index_t unwanted{0};
    for (lt::file_index_t i : ti.files().file_range())
        if (ti.files().file_path(i) == unwantedPath) unwanted = i;

    DiskSession leecher;
    std::string savePath = dir / "down";
    lt::torrent_handle h = leecher.add(t, savePath);
    if (c.twist == Twist::UnwantedThenWanted) {
        ASSERT_TRUE(leecher.waitUntil([&] { return leecher.checked > 0; }));
        h.file_priority(unwanted, lt::dont_download);
    }
    leecher.connect(h, seeder.port());

    std::map<int, std::string> renames;
    if (c.twist == Twist::UnwantedThenWanted) {
        ASSERT_TRUE(leecher.waitUntil([&] { return leecher.finished > 0; }));
        EXPECT_FALSE(h.status().is_seeding);
        // The unwanted file's blocks went to the part file, not to the file.
        std::ostringstream partFile;
        partFile << "." << ti.info_hashes().v1 << ".parts";
        EXPECT_TRUE(fs::exists(fs::path(savePath) / partFile.str()));
        EXPECT_FALSE(fs::exists(fs::path(savePath) / unwantedPath));
        h.file_priority(unwanted, lt::default_priority);
        ASSERT_TRUE(leecher.waitUntil([&] { return h.status().is_seeding; }));
    } else if (c.twist == Twist::RenameMidway || c.twist == Twist::MoveMidway) {
        ASSERT_TRUE(leecher.waitUntil([&] { return h.status().total_wanted_done > 0; }));
        if (c.twist == Twist::RenameMidway) {
            renames[0] = "renamed/first.bin";
            h.rename_file(lt::file_index_t(0), renames[0]);
            ASSERT_TRUE(leecher.waitUntil([&] { return leecher.renamed > 0; }));
        } else {
            savePath = dir / "moved";
            h.move_storage(savePath);
            ASSERT_TRUE(leecher.waitUntil([&] { return leecher.moved > 0; }));
        }
        EXPECT_FALSE(h.status().is_seeding) << "the twist came after the download";
        seeder.limitUpload(0);
        ASSERT_TRUE(leecher.waitUntil([&] { return h.status().is_seeding; }));
    } else {
        ASSERT_TRUE(leecher.waitUntil([&] { return h.status().is_seeding; }));
    }
    EXPECT_EQ(leecher.hashFailures, 0);
    EXPECT_TRUE(leecher.fileErrors.empty()) << leecher.fileErrors.front();
    expectSameBytes(t, savePath, renames);
    if (c.twist == Twist::MoveMidway) {
        EXPECT_FALSE(fs::exists(fs::path(dir / "down") / c.name))
            << "left behind in the old folder";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptOpenDownload,
    ::testing::Values(
        DownloadCase{"one", {{"one", 3 * 1024 * 1024 + 777}}, 64 * 1024, kV1, Twist::None},
        DownloadCase{"many", manyFiles("many"), 32 * 1024, kV1, Twist::None},
        // libtorrent's default: v1 and v2 hashes, files aligned with pad files.
        DownloadCase{"hybrid", manyFiles("hybrid"), 16 * 1024, {}, Twist::None},
        DownloadCase{
            "partfile",
            {{"partfile/a.bin", 50000}, {"partfile/b.bin", 90000}, {"partfile/c.bin", 30001}},
            32 * 1024,
            kV1,
            Twist::UnwantedThenWanted},
        DownloadCase{"renamed",
                     {{"renamed/first.bin", 1536 * 1024}, {"renamed/second.bin", 1024 * 1024 + 3}},
                     32 * 1024,
                     kV1,
                     Twist::RenameMidway},
        DownloadCase{"moved",
                     {{"moved/first.bin", 1024 * 1024}, {"moved/second.bin", 1024 * 1024 + 5}},
                     32 * 1024,
                     {},
                     Twist::MoveMidway}),
    [](const ::testing::TestParamInfo<DownloadCase>& i) { return std::string(i.param.name); });

// A full disk comes back the way libtorrent's own back-end reports it.
TEST(KeptOpenDisk, AFullDiskIsReportedAsNoSpaceLeft) {
    TempDir dir;
    fs::path small = dir / "small";
    fs::create_directories(small);
    SmallDisk disk(small, "1m");
    if (!disk.mounted()) {
        GTEST_SKIP() << "no tmpfs can be mounted here (" << disk.error()
                     << "); the full-disk case needs one";
    }
    MadeTorrent t = makeTorrent(dir.path(), "big", {{"big/fill.bin", 3 * 1024 * 1024}}, 16 * 1024);
    Seeder seeder;
    seeder.seed(t);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    DiskSession leecher;
    lt::torrent_handle h = leecher.add(t, small.string());
    leecher.connect(h, seeder.port());
    ASSERT_TRUE(leecher.waitUntil([&] { return !leecher.fileErrors.empty(); }));
    EXPECT_EQ(leecher.fileErrors.front(), "No space left on device");
    EXPECT_EQ(leecher.fileErrorOps.front(), lt::operation_t::file_write);
    // The pieces whose blocks were lost are asked to be hashed too: they
    // report the full disk as well, not the short file a read would find, so
    // the torrent waits in upload mode instead of stopping on an error.
    leecher.waitUntil([] { return false; }, 1.0);  // the alerts of that second
    for (const std::string& e : leecher.fileErrors) EXPECT_EQ(e, "No space left on device");
    lt::torrent_status st = h.status();
    EXPECT_FALSE(st.errc) << st.errc.message();
    EXPECT_TRUE(st.flags & lt::torrent_flags::upload_mode);
}

// A torrent added over files already there is checked by reading them back,
// then seeds them (reads again) to a session with libtorrent's own back-end.
TEST(KeptOpenDisk, ChecksExistingFilesAndSeedsThem) {
    TempDir dir;
    MadeTorrent t = makeTorrent(dir.path(), "many", manyFiles("many"), 16 * 1024);
    DiskSession seed;
    lt::torrent_handle s = seed.add(t, t.dataDir);
    ASSERT_TRUE(seed.waitUntil([&] { return s.status().is_seeding; }));
    EXPECT_EQ(seed.hashFailures, 0);

    DiskSession leecher(disk::kModePosix);
    lt::torrent_handle h = leecher.add(t, dir / "down");
    leecher.connect(h, seed.port());
    ASSERT_TRUE(leecher.waitUntil([&] { return h.status().is_seeding; }));
    EXPECT_EQ(leecher.hashFailures, 0);
    expectSameBytes(t, dir / "down");
}

// After a restart the downloaded files check complete; a byte changed on disk
// behind the program's back fails its piece on a recheck.
TEST(KeptOpenDisk, RecheckAfterRestartSeesTheFiles) {
    TempDir dir;
    MadeTorrent t =
        makeTorrent(dir.path(), "again", {{"again/x.bin", 1024 * 1024 + 9}, {"again/y.bin", 99999}},
                    32 * 1024, "", kV1);
    Seeder seeder;
    seeder.seed(t);
    ASSERT_TRUE(waitFor([&] { return seeder.port() > 0; }));
    const std::string savePath = dir / "down";
    {
        DiskSession leecher;
        lt::torrent_handle h = leecher.add(t, savePath);
        leecher.connect(h, seeder.port());
        ASSERT_TRUE(leecher.waitUntil([&] { return h.status().is_seeding; }));
    }
    DiskSession again;
    lt::torrent_handle h = again.add(t, savePath);
    ASSERT_TRUE(again.waitUntil([&] { return again.checked > 0; }));
    EXPECT_TRUE(h.status().is_seeding);

    {
        const fs::path x = fs::path(savePath) / "again/x.bin";
        const char old = DirUtils::readFile(x).value_or("").at(40000);  // in the second piece
        std::fstream f(x, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(40000);
        f.put(static_cast<char>(old ^ 0x5a));
    }
    again.checked = 0;
    h.force_recheck();
    ASSERT_TRUE(again.waitUntil([&] { return again.checked > 0; }));
    lt::torrent_status st = h.status(lt::torrent_handle::query_pieces);
    lt::torrent_info ti(t.torrentFile);
    EXPECT_EQ(st.num_pieces, ti.num_pieces() - 1);
    EXPECT_FALSE(st.pieces[lt::piece_index_t(1)]);
}

}  // namespace
}  // namespace tvf::test
