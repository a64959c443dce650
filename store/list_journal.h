// The download list's journal: the changes the program has acknowledged
// since the list file was last written, one JSON line each, made durable
// before the program reports them. At start they are replayed over the list
// file; each list write folds them in.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/json.h"

namespace tvf {

class ListJournal {
  public:
    // The journal file at `path`; it is opened (and made) on first use.
    explicit ListJournal(std::string path);
    ~ListJournal();
    ListJournal(const ListJournal&) = delete;
    ListJournal& operator=(const ListJournal&) = delete;

    const std::string& path() const { return path_; }

    // Writes the entries, each given the next sequence number under "seq",
    // and waits until they are on disk. False with the system's reason in
    // `error` when they could not be written; they are kept and written
    // before the next entries.
    bool append(std::vector<Json> entries, std::string* error = nullptr);

    // The sequence number of the last entry handed to append().
    uint64_t lastSeq() const;
    // Continues numbering after `seq` (the list file's number at start).
    void startAfter(uint64_t seq);

    // Drops the entries up to `seq`, which the list file now holds.
    bool dropUpTo(uint64_t seq, std::string* error = nullptr);

    // The entries after `afterSeq` of the journal at `path`, in order.
    // Lines that are not whole JSON objects (a write cut short) are skipped.
    static std::vector<Json> read(const std::string& path, uint64_t afterSeq);

  private:
    bool openLocked(std::string* error);
    bool writeLocked(const std::string& text, std::string* error);

    std::string path_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    uint64_t end_ = 0;       // where the next entry goes
    uint64_t reserved_ = 0;  // the file's size, space set aside ahead of end_
    uint64_t seq_ = 0;
    std::vector<std::string> unwritten_;  // lines a failed write kept
};

}  // namespace tvf
