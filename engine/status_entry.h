// A torrent's last known status as the status loop keeps it.
#pragma once

#include <libtorrent/torrent_status.hpp>

#include <string>

#include "engine/torrent_engine.h"

namespace tvf {

struct TVFennTorrent::StatusEntry {
    libtorrent::torrent_status status;
    // The error text shown for the torrent: libtorrent's own error, or the
    // text the engine set ("Tracker update error", a file error's message).
    std::string errorText;

    explicit StatusEntry(libtorrent::torrent_status st)
        : status(std::move(st)), errorText(status.errc ? status.errc.message() : "") {}
};

// The status fields the loop asks libtorrent for with every update.
inline constexpr libtorrent::status_flags_t kStatusQuery =
    libtorrent::torrent_handle::query_name | libtorrent::torrent_handle::query_save_path |
    libtorrent::torrent_handle::query_torrent_file;

}  // namespace tvf
