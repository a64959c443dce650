// The one shape of a failure: an error value that says what failed (the
// file and the reason, in the program's own words) and, where the system
// gave one, its error number; and a result type for functions that can fail.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tvf {

struct Error {
    int code = 0;         // errno, or 0 when the failure is not the system's
    std::string message;  // "can't read the download list's journal /x/y: Input/output error"
    std::string reason;   // the short reason alone: "Input/output error"

    // An error from the system's error number `err`, about what `what` says
    // was being done ("can't read the download list's journal /x/y").
    static Error fromErrno(int err, const std::string& what);
};

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // Moved out, so that `for (auto& x : f().value())` holds no reference
    // into a temporary.
    T value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace tvf
