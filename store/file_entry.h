// One file of a torrent with the priority it is to be downloaded at.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/json.h"
#include "store/field.h"

namespace tvf {

class TVFFileEntryInStorage {
  public:
    using Ptr = std::shared_ptr<TVFFileEntryInStorage>;

    TVFFileEntryInStorage(std::string path, int64_t size, int prio)
        : path_(std::move(path)), size_(size), prio_(prio) {}

    static Ptr fileEntryWithPath(std::string path, int64_t size, int prio) {
        return std::make_shared<TVFFileEntryInStorage>(std::move(path), size, prio);
    }

    // Archive form: {"path": ..., "size": ..., "prio": ...}.
    Json encodeArchive() const;
    // Reads the archive form. A value of the wrong type reads as "" for the
    // path, 0 for the size and 1 (normal priority) for the priority; a
    // non-object gives nothing.
    static Ptr initWithArchive(const Json& obj);

    std::string path() const { return path_.get(); }
    void setPath(std::string p) { path_.set(std::move(p)); }
    int64_t size() const { return size_.load(std::memory_order_relaxed); }
    void setSize(int64_t s) { size_.store(s, std::memory_order_relaxed); }
    int prio() const { return prio_.load(std::memory_order_relaxed); }
    void setPrio(int p) { prio_.store(p, std::memory_order_relaxed); }

  private:
    store_detail::Field<std::string> path_;
    std::atomic<int64_t> size_;
    std::atomic<int> prio_;
};

}  // namespace tvf
