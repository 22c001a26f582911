#include "core/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace halvern {

namespace {

std::optional<long long> decimalFromEnvironment(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  long long value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::unique_ptr<NotifySocket> NotifySocket::fromEnvironment() {
  const char* address = std::getenv("NOTIFY_SOCKET");
  if (!address || !*address) return nullptr;
  return open(address);
}

std::unique_ptr<NotifySocket> NotifySocket::open(std::string_view address) {
  std::string path(address);
  if (path.size() < 2 || (path[0] != '/' && path[0] != '@')) return nullptr;
  if (path[0] == '@') path[0] = '\0';
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  return std::unique_ptr<NotifySocket>(new NotifySocket(fd, std::move(path)));
}

NotifySocket::~NotifySocket() { ::close(fd_); }

bool NotifySocket::send(std::string_view message) {
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  // An abstract name is exactly its bytes; a path is NUL-terminated.
  socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() + (address_[0] == '\0' ? 0 : 1));
  ssize_t sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&to), length);
  return sent == static_cast<ssize_t>(message.size());
}

std::optional<std::chrono::microseconds> watchdogIntervalFromEnvironment() {
  auto usec = decimalFromEnvironment("WATCHDOG_USEC");
  if (!usec || *usec <= 0) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid && *pid) {
    auto owner = decimalFromEnvironment("WATCHDOG_PID");
    if (!owner || *owner != static_cast<long long>(::getpid())) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace halvern
