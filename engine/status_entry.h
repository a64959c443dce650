// A torrent's last known status as the status loop keeps it.
#pragma once

#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_status.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/torrent_engine.h"

namespace tvf {

struct TVFennTorrent::StatusEntry {
    libtorrent::torrent_status status;

    explicit StatusEntry(libtorrent::torrent_status st)
        : status(std::move(st)), errorText_(status.errc ? status.errc.message() : "") {}

    // A newer status from libtorrent: the error text becomes libtorrent's
    // again, as for a new entry. The texts below stay until their inputs
    // change. A failed write that filled the disk leaves no error in the
    // status, only the torrent in upload mode; its message stays for as long
    // as that lasts, or the user would see it for one pass only.
    void update(const libtorrent::torrent_status& st) {
        status = st;
        if (status.errc) {
            errorText_ = status.errc.message();
        } else if (!fileErrorText_.empty() &&
                   (status.flags & libtorrent::torrent_flags::upload_mode)) {
            errorText_ = fileErrorText_;
        } else {
            fileErrorText_.clear();
            errorText_.clear();
        }
        ++serial_;
    }

    // The error text shown for the torrent: libtorrent's own error, or the
    // text the engine set ("Tracker update error", a file error's message).
    const std::string& errorText() const { return errorText_; }
    void setErrorText(std::string text) {
        errorText_ = std::move(text);
        ++serial_;
    }
    // A file error's message (libtorrent's file_error_alert).
    void setFileErrorText(std::string text) {
        fileErrorText_ = text;
        setErrorText(std::move(text));
    }

    // The 40-digit key text of the torrent: its v1 (or best) hash, or the
    // truncated v2 hash when its record is kept under that (see record());
    // "" for all zeros.
    std::string_view hashText();
    // The local .torrent copy's path for the key and name in the resume
    // folder `dir`, which is the same text for as long as `dirSerial` is
    // the same number.
    const std::string& torrentFilePath(std::string_view key, const std::string& name,
                                       const std::string& dir, uint64_t dirSerial);
    // ratioText of the status's all-time totals.
    const std::string& ratio();
    // The store's record under the status's hash, or null. It is looked up
    // again only when the store's lookup generation differs from the one of
    // the last lookup, or the hash changed.
    const DownloadInfoPtr& record(const TVFennTorrentData* data, uint64_t generation);

    // What a record text was made from besides the torrent's peers, which
    // a kept text never has.
    struct RecordInputs {
        uint64_t statusSerial = 0;
        const TVFDownloadInfo* info = nullptr;
        uint64_t infoRevision = 0;
        uint64_t resumeDirSerial = 0;
        bool sessionPaused = false, vpnBlocked = false;
        bool operator==(const RecordInputs&) const = default;
    };
    uint64_t serial() const { return serial_; }
    // The record text kept for these inputs, or null.
    const std::string* keptRecord(const RecordInputs& in) const {
        return haveRecord_ && recordInputs_ == in ? &record_ : nullptr;
    }
    void keepRecord(const RecordInputs& in, const std::string& text) {
        recordInputs_ = in;
        record_ = text;
        haveRecord_ = true;
    }

  private:
    // Texts the status loop writes into every record, kept with what they
    // were made from: an idle torrent's texts never change, and making them
    // anew for thousands of torrents each second is most of a pass's work.
    // Kept in the entry itself, not on the heap: a pass reads it for every
    // torrent.
    std::string errorText_;
    std::string fileErrorText_;
    uint64_t serial_ = 1;  // grows with every change of status or error text
    libtorrent::info_hash_t hashOf_;
    char hash_[40] = {};
    uint8_t hashSize_ = 0;  // 0 for all-zero hashes, which hashOf_ starts as
    // The truncated v2 hash text of a hybrid torrent, and whether its record
    // is kept under it (a download added by a v2-only magnet link).
    char v2Hash_[40] = {};
    bool hasV2Hash_ = false, keyIsV2_ = false;
    uint64_t fileDirSerial_ = 0;  // 0: no path made yet
    std::string fileKey_;
    std::string fileName_, file_;
    int64_t ratioUp_ = 0, ratioDown_ = 0;
    std::string ratio_ = "0.00";
    DownloadInfoPtr info_;
    uint64_t infoGeneration_ = 0;  // 0: not looked up for the current hash
    bool haveRecord_ = false;
    RecordInputs recordInputs_;
    std::string record_;
};

// The status fields the loop asks libtorrent for with every update.
inline constexpr libtorrent::status_flags_t kStatusQuery =
    libtorrent::torrent_handle::query_name | libtorrent::torrent_handle::query_save_path |
    libtorrent::torrent_handle::query_torrent_file;

}  // namespace tvf
