#include "state/session_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "core/strings.hpp"
#include "state/paths.hpp"

namespace halvern {

Result<std::unique_ptr<SessionLock>> SessionLock::acquire(const std::string& key, const std::string& what) {
  auto record = sessionStatePath(key);
  if (!record) return record.error();
  std::string path = parentDirectory(*record) + "/" + key + ".lock";
  if (auto err = makeDirectories(parentDirectory(path))) return err;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return makeError("open " + path + ": " + lowerFirst(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int lockErrno = errno;
    std::string holder;
    if (lockErrno == EWOULDBLOCK) {
      char buffer[32] = {};
      ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
      if (n > 0) holder = trimSpace(std::string(buffer, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    if (lockErrno != EWOULDBLOCK) return makeError("lock " + path + ": " + lowerFirst(std::strerror(lockErrno)));
    return makeError("halvern is already running this " + what + (holder.empty() ? "" : " (process " + holder + ")"));
  }
  // The holder's process ID, for the message a second process prints.
  std::string pid = std::to_string(::getpid()) + "\n";
  bool noted = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  (void)noted;  // the lock holds without the note
  return std::unique_ptr<SessionLock>(new SessionLock(fd, std::move(path)));
}

SessionLock::~SessionLock() {
  // Removed while still held: a process that opened the old file sees the
  // lock taken; one that comes later creates a new, free file.
  ::unlink(path_.c_str());
  ::close(fd_);
}

}  // namespace halvern
