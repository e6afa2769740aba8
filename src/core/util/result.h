/*
 * Carries the outcome of a fallible call as either a value or an error message, to be tested
 * before either side is read. Result<T> holds the two in a variant, while Result<void>, used as
 * Status, needs just a flag and a string. Implicit constructors let a function return a plain
 * value or an Error directly.
 */
#pragma once
// The one result type of fallible native calls: a value, or an error with its message.
// (std::expected needs C++23; this keeps its shape so a later switch is mechanical.)
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace kl {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // With assertions compiled out, std::get still throws std::bad_variant_access when there is no
    // error to read.
    const std::string& error() const {
        assert(!ok());
        return std::get<1>(v_).message;
    }
    // Copies the held value, so the Result stays usable afterwards.
    template <typename U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error.message)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const {
        assert(failed_);
        return error_;
    }

  private:
    std::string error_;
    // A flag of its own, because an error may carry an empty message.
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kl
