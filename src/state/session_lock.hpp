#pragma once
// An advisory lock beside a session record (sessions/<key>.lock), held while
// a process runs that session. Two processes of one tunnel would share one
// server-side session and take turns pushing each other out; the second one
// is refused at once instead, naming the first.
#include <memory>
#include <string>

#include "core/result.hpp"

namespace halvern {

class SessionLock {
 public:
  // Takes the lock without waiting. When another process holds it, fails
  // with "halvern is already running this <what> (process <pid>)".
  static Result<std::unique_ptr<SessionLock>> acquire(const std::string& key, const std::string& what);
  // Releases the lock and removes its file.
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  SessionLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace halvern
