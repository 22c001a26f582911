#pragma once
// One error model for the whole program. An Error is a cheap, shared handle to
// an immutable error value: empty means "no error". Values have an exact
// message, may wrap causes, and can be asked whether they are, or wrap, a
// given kind (errorAs<T>) or a given sentinel (errorIs).
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvern {

class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string message() const = 0;
  // The errors this one wraps, for errorAs/errorIs. Most wrap one or none.
  virtual std::vector<std::shared_ptr<const ErrorValue>> causes() const { return {}; }
};

class Error {
 public:
  Error() = default;
  Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }
  std::string message() const { return value_ ? value_->message() : std::string(); }
  const std::shared_ptr<const ErrorValue>& value() const { return value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// A plain error with a fixed text.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// An error whose text is already formatted and which keeps its cause for kind
// tests: the "%w" of a format, or "context: cause".
class WrappedError : public ErrorValue {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  std::vector<std::shared_ptr<const ErrorValue>> causes() const override {
    if (!cause_) return {};
    return {cause_.value()};
  }

 private:
  std::string text_;
  Error cause_;
};

// Several errors at once; the text has one line per error.
class JoinedError : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string message() const override;
  std::vector<std::shared_ptr<const ErrorValue>> causes() const override;
  const std::vector<Error>& errors() const { return errors_; }

 private:
  std::vector<Error> errors_;
};

Error makeError(std::string text);
// "context: cause", keeping the cause. A missing cause gives no error.
Error wrapError(std::string_view context, const Error& cause);
// A fully formatted text that embeds the cause's message ("%w").
Error wrapWithText(std::string text, const Error& cause);
// Joins the non-empty errors; none gives no error, one gives that error.
Error joinErrors(std::vector<Error> errors);

// Walks the error and everything it wraps, depth first.
template <class T>
const T* errorAs(const std::shared_ptr<const ErrorValue>& value) {
  if (!value) return nullptr;
  if (auto* hit = dynamic_cast<const T*>(value.get())) return hit;
  for (const auto& cause : value->causes()) {
    if (auto* hit = errorAs<T>(cause)) return hit;
  }
  return nullptr;
}
template <class T>
const T* errorAs(const Error& error) {
  return errorAs<T>(error.value());
}
// Same, but returns a handle that shares ownership of the found error.
template <class T>
Error findError(const std::shared_ptr<const ErrorValue>& value) {
  if (!value) return {};
  if (dynamic_cast<const T*>(value.get())) return Error(value);
  for (const auto& cause : value->causes()) {
    if (auto hit = findError<T>(cause)) return hit;
  }
  return {};
}
template <class T>
Error findError(const Error& error) {
  return findError<T>(error.value());
}

// True when the error is, or wraps, the very same error value as target
// (sentinel errors are created once and compared by identity).
bool errorIs(const Error& error, const Error& target);

}  // namespace halvern
