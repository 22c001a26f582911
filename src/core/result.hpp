/*
 * Carries either a value or an error in one return object; callers test ok() before they touch the
 * value.
 */
#pragma once
// Result<T>: a value or an Error. Expected failures are values, not throws.
#include <cassert>
#include <optional>
#include <utility>

#include "core/error.hpp"

namespace halvern {

template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // A failed Result must carry a set error, because ok() looks only at value_.
  Result(Error error) : error_(std::move(error)) { assert(error_); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

  // On a failed Result this dereferences an empty optional, which is undefined behaviour.
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace halvern
