// One field of a shared record: read and written whole under its own tiny
// lock, so records shared by several threads never need a lock covering
// several fields. Meant for strings and small containers; scalars use
// std::atomic directly.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

namespace tvf::store_detail {

template <typename T>
class Field {
  public:
    Field() = default;
    explicit Field(T v) : value_(std::move(v)) {}
    Field(const Field&) = delete;
    Field& operator=(const Field&) = delete;

    T get() const {
        Lock lock(flag_);
        return value_;
    }
    void set(T v) {
        {
            Lock lock(flag_);
            std::swap(value_, v);
        }
        // The old value is released outside the lock.
    }

  private:
    // A spin lock of one byte: the sections are a copy or a swap, and a
    // record carries a dozen of these.
    struct Lock {
        explicit Lock(std::atomic_flag& f) : flag(f) {
            while (flag.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
        }
        ~Lock() { flag.clear(std::memory_order_release); }
        std::atomic_flag& flag;
    };

    mutable std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
    T value_{};
};

}  // namespace tvf::store_detail
