// A disk back-end for libtorrent that keeps files open and does its reads,
// writes and piece hashing on a thread of its own.
//
// libtorrent's plain-file back-end opens the file for every 16 KiB block and
// does all its disk work on the network thread, which slows uTP (its timers
// run on that thread); the memory-mapped one grows the resident set to the
// size of the payload. This one writes with pwrite through a small set of
// descriptors kept open, off the network thread, with a bounded queue.
// Everything else (checking, moving, renaming, deleting, part files for
// unwanted files) is handed to an inner plain-file back-end, in order with
// the reads and writes.
#pragma once

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/io_context.hpp>
#include <libtorrent/settings_pack.hpp>

#include <memory>

namespace libtorrent {
struct counters;
}

namespace tvf::disk {

// Fits session_params::disk_io_constructor.
std::unique_ptr<libtorrent::disk_interface> keptOpenDiskIOConstructor(
    libtorrent::io_context& ioc, libtorrent::settings_interface const& settings,
    libtorrent::counters& counters);

}  // namespace tvf::disk
