/*
 * Builds errors that keep their causes, and tests them by identity. Wrapped and joined errors hand
 * out what they hold through causes(), which gives sameOrWraps a tree to walk. Values are
 * immutable and shared, so one sentinel can sit in several trees at once.
 */
#include "core/error.hpp"

namespace halvern {

std::string JoinedError::message() const {
  std::string out;
  for (const auto& e : errors_) {
    if (!out.empty()) out += '\n';
    out += e.message();
  }
  return out;
}

std::vector<std::shared_ptr<const ErrorValue>> JoinedError::causes() const {
  std::vector<std::shared_ptr<const ErrorValue>> out;
  for (const auto& e : errors_) out.push_back(e.value());
  return out;
}

Error makeError(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error wrapError(std::string_view context, const Error& cause) {
  if (!cause) return {};
  return Error(std::make_shared<WrappedError>(std::string(context) + ": " + cause.message(), cause));
}

// Unlike wrapError, an empty cause still yields an error here, one whose causes() is empty.
Error wrapWithText(std::string text, const Error& cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), cause));
}

Error joinErrors(std::vector<Error> errors) {
  std::vector<Error> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return {};
  // The single error is returned as it is, so its message and identity do not change.
  if (kept.size() == 1) return kept.front();
  return Error(std::make_shared<JoinedError>(std::move(kept)));
}

static bool sameOrWraps(const std::shared_ptr<const ErrorValue>& value, const ErrorValue* target) {
  if (!value) return false;
  // Addresses are compared, so two errors with equal text do not match.
  if (value.get() == target) return true;
  for (const auto& cause : value->causes()) {
    if (sameOrWraps(cause, target)) return true;
  }
  return false;
}

bool errorIs(const Error& error, const Error& target) {
  if (!target) return !error;
  return sameOrWraps(error.value(), target.value().get());
}

}  // namespace halvern
