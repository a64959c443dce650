/*
 * Picks the libtorrent disk back-end constructor that a "diskIOMode" preference string selects.
 */
#include "engine/disk/disk_modes.h"

#include <libtorrent/mmap_disk_io.hpp>
#include <libtorrent/posix_disk_io.hpp>

#include "engine/disk/kept_open_disk_io.h"

namespace tvf::disk {

namespace lt = libtorrent;

lt::disk_io_constructor_type diskIOConstructor(const std::string& mode) {
    if (mode == kModeMmap) return lt::mmap_disk_io_constructor;
    if (mode == kModeKeptOpen) return keptOpenDiskIOConstructor;
    // Any other string, including "posix" or an empty one, falls through to libtorrent's
    // plain-file back-end.
    return lt::posix_disk_io_constructor;
}

}  // namespace tvf::disk
