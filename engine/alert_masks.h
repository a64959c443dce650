// Which libtorrent alerts the engine asks for.
#pragma once

#include <libtorrent/alert.hpp>

namespace tvf {

// At construction: everything the engine reacts to, without peer connection
// chatter, progress, DHT or statistics.
inline constexpr libtorrent::alert_category_t kAlertMaskAtStart =
    libtorrent::alert_category::error | libtorrent::alert_category::peer |
    libtorrent::alert_category::port_mapping | libtorrent::alert_category::storage |
    libtorrent::alert_category::tracker | libtorrent::alert_category::status |
    libtorrent::alert_category::ip_block | libtorrent::alert_category::performance_warning;

// Once running: every category but statistics. The debug log categories and
// per-block progress are left out; they are per-message and per-16 KiB floods
// that only a debugging build wants.
inline constexpr libtorrent::alert_category_t kAlertMask =
    kAlertMaskAtStart | libtorrent::alert_category::connect | libtorrent::alert_category::dht |
    libtorrent::alert_category::file_progress | libtorrent::alert_category::piece_progress;

}  // namespace tvf
