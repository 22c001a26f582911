#pragma once
// The service manager's end of the notification socket, for tests: a
// datagram socket bound to a path or, with a leading "@", an abstract name,
// that collects every message it receives.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvern::testing {

class NotifyReceiver {
 public:
  // An abstract name unique to this process and object.
  NotifyReceiver();
  explicit NotifyReceiver(std::string address);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  bool ok() const { return fd_ >= 0; }
  // What NOTIFY_SOCKET names.
  const std::string& address() const { return address_; }
  // The next message, or none by the deadline.
  std::optional<std::string> next(std::chrono::milliseconds deadline);
  // Reads until a message equals `message`; false at the deadline. Every
  // message read on the way is kept in seen().
  bool waitFor(const std::string& message, std::chrono::milliseconds deadline = std::chrono::seconds(30));
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  std::string address_;
  int fd_ = -1;
  std::vector<std::string> seen_;
};

}  // namespace halvern::testing
