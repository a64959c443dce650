// The values of the "diskIOMode" preference and the libtorrent disk back-end
// each one stands for.
#pragma once

#include <libtorrent/session_params.hpp>

#include <string>

namespace tvf::disk {

// Files kept open, written with pwrite on a disk thread of our own.
inline constexpr const char* kModeKeptOpen = "kept-open";
// libtorrent's plain-file back-end: a file opened per block, on the network thread.
inline constexpr const char* kModePosix = "posix";
// libtorrent's memory-mapped back-end.
inline constexpr const char* kModeMmap = "mmap";

// The back-end for `mode`; unknown values get libtorrent's plain-file one.
libtorrent::disk_io_constructor_type diskIOConstructor(const std::string& mode);

}  // namespace tvf::disk
