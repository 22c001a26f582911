#include "api/auth_errors.hpp"

#include "core/strings.hpp"

namespace halvern {

// The message is the server's reply body or status line.
Error makeAPIStatusError(int statusCode, std::string message) {
  return Error(std::make_shared<APIStatusError>(statusCode, terminalSafe(message)));
}

Error makeTerminalAuthError(std::string message) {
  return Error(std::make_shared<TerminalAuthError>(std::move(message)));
}

std::string authFailureMessage(std::string_view text) {
  std::string trimmed = trimSpace(text);
  std::string lower = toLower(trimmed);
  // Tested first, so a text with both "revoked" and "invalid token" is reported as revoked.
  if (contains(lower, "revoked")) return "token is no longer valid (revoked)";
  if (contains(lower, "missing bearer token")) return "token is missing; run `halvern login <agent-token>`";
  if (contains(lower, "invalid agent token") || contains(lower, "invalid token")) {
    return "token is invalid; run `halvern login <agent-token>` with a valid token";
  }
  if (!trimmed.empty()) return trimmed;
  return "authentication failed";
}

Error classifyTerminalAuthError(const Error& error) {
  if (!error) return {};
  if (auto terminal = findError<TerminalAuthError>(error)) return terminal;
  if (auto* status = errorAs<APIStatusError>(error)) {
    // Where a status is known it alone decides: a 500 whose text says "invalid agent token" is
    // returned unchanged.
    if (status->StatusCode == 401 || status->StatusCode == 403) {
      return makeTerminalAuthError(authFailureMessage(status->Message));
    }
    return error;
  }
  // Without a status, only the wording is left to tell a refused token from a passing failure.
  std::string text = error.message();
  std::string lower = toLower(trimSpace(text));
  if (contains(lower, "token has been revoked") || contains(lower, "invalid agent token") ||
      contains(lower, "missing bearer token")) {
    return makeTerminalAuthError(authFailureMessage(text));
  }
  return error;
}

Error classifyHandshakeError(const Error& error, const std::optional<HandshakeResponse>& response) {
  if (response) {
    std::string message = terminalSafe(response->statusLine);
    if (std::string body = trimSpace(response->body); !body.empty()) message = terminalSafe(body);
    if (response->status == 401 || response->status == 403) {
      return makeTerminalAuthError(authFailureMessage(message));
    }
    if (!message.empty() && message != response->statusLine) return makeError(message);
  }
  return classifyTerminalAuthError(error);
}

}  // namespace halvern
