// Reading a child's or a pipe's output line by line, until end of file.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

namespace tvf::test {

// Calls `onLine` with each complete line read from `fd` (without its
// newline), in order, and returns at end of file or on a read error. A last
// line without a newline is dropped: it was never finished.
inline void readLinesUntilEof(int fd, const std::function<void(std::string)>& onLine) {
    std::string buf;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            onLine(std::move(line));
        }
    }
}

}  // namespace tvf::test
