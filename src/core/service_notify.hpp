#pragma once
// The service manager's notification protocol, spoken directly: one datagram
// per message ("READY=1", "STATUS=...", "WATCHDOG=1", "STOPPING=1") to the
// AF_UNIX socket named by NOTIFY_SOCKET, a path or, with a leading "@", a
// name in the abstract namespace. Without NOTIFY_SOCKET nothing is sent.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvern {

class NotifySocket {
 public:
  // None when NOTIFY_SOCKET is unset, empty or not a socket address.
  static std::unique_ptr<NotifySocket> fromEnvironment();
  // The socket of an address in NOTIFY_SOCKET's form; none when it is invalid.
  static std::unique_ptr<NotifySocket> open(std::string_view address);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // Sends one message without waiting; false when it could not be sent (the
  // manager is gone or its queue is full: the next message tries again).
  bool send(std::string_view message);

 private:
  NotifySocket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;  // sun_path bytes, a leading NUL for an abstract name
};

// How often the manager wants WATCHDOG=1: WATCHDOG_USEC, when WATCHDOG_PID is
// unset or names this process; none otherwise.
std::optional<std::chrono::microseconds> watchdogIntervalFromEnvironment();

}  // namespace halvern
