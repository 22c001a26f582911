/*
 * Binds a datagram socket on construction and hands out what arrives one message at a time.
 * waitFor loops over next, which polls, receives and records each message in seen_. A failed setup
 * leaves fd_ at -1; ok() reports that, and next then returns nothing at once instead of waiting.
 */
#include "support/notify_receiver.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

namespace halvern::testing {

namespace {

std::string uniqueAbstractName() {
  static std::atomic<int> counter{0};
  return "@halvern-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

NotifyReceiver::NotifyReceiver() : NotifyReceiver(uniqueAbstractName()) {}

NotifyReceiver::NotifyReceiver(std::string address) : address_(std::move(address)) {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  // The size limit leaves room for the NUL that ends a path.
  if (address_.empty() || address_.size() >= sizeof(at.sun_path)) return;
  std::memcpy(at.sun_path, address_.data(), address_.size());
  bool abstract = address_[0] == '@';
  if (abstract) at.sun_path[0] = '\0';
  // An abstract name is delimited by its length, so only a path counts a NUL: "@abc" adds 4 to the
  // offset, "/tmp/a" adds 7.
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (abstract ? 0 : 1));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifyReceiver::~NotifyReceiver() {
  if (fd_ >= 0) ::close(fd_);
  // Closing the descriptor leaves a path's socket file behind; an abstract name disappears with
  // its socket.
  if (!address_.empty() && address_[0] == '/') ::unlink(address_.c_str());
}

std::optional<std::string> NotifyReceiver::next(std::chrono::milliseconds deadline) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(deadline.count())) <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
  if (n < 0) return std::nullopt;
  std::string message(buffer, static_cast<size_t>(n));
  seen_.push_back(message);
  return message;
}

bool NotifyReceiver::waitFor(const std::string& message, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Recomputed on each pass, so other messages use up the one deadline and do not restart it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto got = next(left);
    if (!got) return false;
    if (*got == message) return true;
  }
}

}  // namespace halvern::testing
