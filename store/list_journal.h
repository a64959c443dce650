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
#include "common/result.h"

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
    // and waits until they are on disk. An error (its reason is the
    // system's) when they could not be written; they are kept and written
    // before the next entries. A journal that exists but cannot be read is
    // never written over: appends fail until it can be read.
    Result<void> append(std::vector<Json> entries);

    // The sequence number of the last entry handed to append().
    uint64_t lastSeq() const;
    // Continues numbering after `seq` (the list file's number at start).
    void startAfter(uint64_t seq);

    // Drops the entries up to `seq`, which the list file now holds. The
    // journal is left as it is when it cannot be read.
    Result<void> dropUpTo(uint64_t seq);

    // The entries after `afterSeq` of the journal at `path`, in order; none
    // when there is no journal, an error when it cannot be read. Lines that
    // are not whole JSON objects (a write cut short) are skipped.
    static Result<std::vector<Json>> read(const std::string& path, uint64_t afterSeq);

  private:
    Result<void> openLocked();
    Result<void> writeLocked(const std::string& text);

    std::string path_;
    mutable std::mutex mutex_;
    int fd_ = -1;
    uint64_t end_ = 0;       // where the next entry goes
    uint64_t reserved_ = 0;  // the file's size, space set aside ahead of end_
    uint64_t seq_ = 0;
    std::vector<std::string> unwritten_;  // lines a failed write kept
};

}  // namespace tvf
