// A small least-recently-used set of open file descriptors shared by all
// torrents of one disk back-end. Opening a file for every 16 KiB block costs
// more than the write itself; keeping a few dozen files open removes that
// cost while staying far below the process's descriptor limit.
//
// Used by one thread only (the disk thread): no locking.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace tvf::disk {

class OpenFiles {
  public:
    explicit OpenFiles(size_t capacity) : capacity_(capacity) {}
    ~OpenFiles() { closeAll(); }
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    // Why an open failed: the errno and whether it was creating the folder.
    struct Failure {
        int error = 0;
        bool makingFolder = false;
    };

    // The open descriptor for file `file` of storage `storage`, good for
    // writing when `write`; -1 when it has to be opened.
    int find(uint64_t storage, int file, bool write);
    // Opens `path` for writing (created along with its folders when missing)
    // or for reading and keeps it, closing the least recently used one when
    // full. -1 with `failure` filled in when the file can't be opened.
    int open(uint64_t storage, int file, const std::string& path, bool write, Failure& failure);

    // Closes the descriptors of one file, or of every file of a storage
    // (file < 0): after a rename, a move, a delete or when the torrent stops.
    void close(uint64_t storage, int file = -1);
    void closeAll();

    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        uint64_t storage = 0;
        int file = 0;
        int fd = -1;
        bool writable = false;
        uint64_t lastUse = 0;
    };
    size_t capacity_;
    uint64_t clock_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace tvf::disk
