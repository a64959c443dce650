// A value read and written whole under its own lock: for fields shared by
// several threads that are too large for std::atomic (strings, lists).
#pragma once

#include <mutex>
#include <utility>

namespace tvf {

template <typename T>
class Guarded {
  public:
    Guarded() = default;
    explicit Guarded(T v) : value_(std::move(v)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lock(mutex_);
        value_ = std::move(v);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace tvf
