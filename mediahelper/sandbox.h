// The media helper's confinement: resource limits and a system call filter.
#pragma once

#include <string>

namespace tvf::mediahelper {

// CPU time for the helper's whole life, in seconds (the program retires a
// helper after a number of files and ends one that takes too long on one).
inline constexpr unsigned kCpuSeconds = 300;
// Address space; decoding one frame of a large video needs a few hundred MiB.
inline constexpr unsigned long long kAddressSpaceBytes = 2ull << 30;
inline constexpr unsigned kOpenFiles = 64;

// Lowers the limits: CPU time, address space (not under the sanitizers,
// whose shadow memory needs terabytes of it), no files written (size 0), no
// core dumps, few open files.
void applyResourceLimits();

// Installs the system call filter: no network (sockets), no programs (exec,
// fork), no file written, created, renamed or removed, no limits raised, no
// tracing. Files can only be opened for reading. Returns an empty text on
// success, else why the kernel refused (the helper runs on with its limits).
std::string installSyscallFilter();

}  // namespace tvf::mediahelper
