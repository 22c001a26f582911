#pragma once
// API errors and the classification of authentication failures: which ones
// a reconnecting runtime may retry and which mean the token is unusable.
#include <optional>
#include <string>

#include "core/error.hpp"

namespace halvern {

// A reply of status 400 or above. Its text is Message alone.
class APIStatusError : public ErrorValue {
 public:
  APIStatusError(int statusCode, std::string message) : StatusCode(statusCode), Message(std::move(message)) {}
  std::string message() const override { return Message; }
  int StatusCode;
  std::string Message;
};

// An authentication failure that retrying cannot cure.
class TerminalAuthError : public ErrorValue {
 public:
  explicit TerminalAuthError(std::string message) : Message(std::move(message)) {}
  std::string message() const override { return Message; }
  std::string Message;
};

Error makeAPIStatusError(int statusCode, std::string message);
Error makeTerminalAuthError(std::string message);

// The refusing reply of a failed WebSocket upgrade.
struct HandshakeResponse {
  int status = 0;
  std::string statusLine;  // "401 Unauthorized"
  std::string body;        // at most the first 1024 bytes
};

std::string authFailureMessage(std::string_view text);
Error classifyTerminalAuthError(const Error& error);
Error classifyHandshakeError(const Error& error, const std::optional<HandshakeResponse>& response);

}  // namespace halvern
