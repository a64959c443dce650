// Pieces the engine benchmarks share: an engine delegate that shows nothing,
// and resume data that lets generated torrents seed without a check.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_delegate.h"
#include "engine/torrent_engine.h"

namespace tvf::bench {

// No window, no page, no VPN: every request of the engine is dropped.
class SilentDelegate : public TVFEngineDelegate {
  public:
    void callJsOnMainThreadWithArgs(const NKTJSCallArgs&) override {}
    void addStatusItem() override {}
    void removeStatusItem() override {}
    void observeVPNChanges() override {}
    void unobserveVPNChanges() override {}
    bool isVpnConnected() override { return false; }
    void confirmTorrentAdd(const std::shared_ptr<TVFDownloadInfo>&) override {}
    void deliverUserNotification(const std::string&, const std::string&) override {}
};

// Writes resume data with every piece for each torrent where the engine looks
// for it, so the downloads whose data lies in `dataDir` seed at once.
inline void writeCompleteResumeData(
    const TVFennTorrent& engine,
    const std::vector<std::shared_ptr<libtorrent::torrent_info>>& infos,
    const std::string& dataDir) {
    for (const auto& ti : infos) {
        libtorrent::add_torrent_params rp;
        rp.ti = ti;
        rp.info_hashes = ti->info_hashes();
        rp.save_path = dataDir;
        rp.have_pieces.resize(ti->num_pieces(), true);
        std::vector<char> buf = libtorrent::write_resume_data_buf(rp);
        std::ofstream(engine.resumeFilePathFromInfoHash(ti->info_hashes().v1), std::ios::binary)
            .write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
}

}  // namespace tvf::bench
