#pragma once
// File helpers. State files are replaced atomically: a temporary file in the
// same directory is written, flushed to disk and renamed over the target, so
// a crash or a full disk never leaves a half-written or empty file.
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "core/error.hpp"
#include "core/result.hpp"

namespace halvern {

enum class FileMode {
  KeepExisting,  // the old file's permission bits, 0600 for a new file
  OwnerOnly,     // always 0600: files that hold a token
};

Error writeFileAtomic(const std::string& path, std::string_view data, FileMode mode);
// Creates missing directories with permission 0755.
Error makeDirectories(const std::string& path);
// The whole file; errorNotFound() (wrapped) when it does not exist.
Result<std::string> readWholeFile(const std::string& path);
// The rest of an already open file; path names it in a read error.
Result<std::string> readOpenFile(int fd, const std::string& path);

// Owns an open file descriptor and closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};
// Removes the file; a missing file is success.
Error removeFileIfExists(const std::string& path);
bool isNotFound(const Error& error);
// The file status of a path ("stat PATH: reason" on failure).
struct FileInfo {
  bool isDirectory = false;
  unsigned mode = 0;  // permission bits, with setuid, setgid and sticky
};
Result<FileInfo> fileStatus(const std::string& path);
// The path made absolute against the current directory and cleaned
// lexically ("." and ".." elements, repeated and trailing slashes).
Result<std::string> absolutePath(std::string_view path);
std::string cleanPath(std::string_view path);
std::string parentDirectory(const std::string& path);
std::string joinPath(std::string_view a, std::string_view b);

// An OS error as "OP PATH: reason" (errno code), recognisable by isNotFound.
Error pathError(std::string op, const std::string& path, int code);

// A new file named prefix + a random suffix in dir, created with permission
// 0600 and open for writing ("createtemp DIR/PREFIX*: reason" on failure).
struct CreatedFile {
  int fd = -1;
  std::string path;
};
Result<CreatedFile> createUniqueFile(const std::string& dir, std::string_view prefix);

// A byte copy of source at destination (created or truncated), flushed to
// disk and given the permission bits of mode. The first error of the copy or
// the flush wins, else the error of closing.
Error copyFile(const std::string& source, const std::string& destination, unsigned mode);

// The target of a symbolic link ("readlink PATH: reason" on failure).
Result<std::string> readLink(const std::string& path);
// The path with every symbolic link resolved, or the path unchanged when
// that fails.
std::string resolveSymlinksOrKeep(const std::string& path);

// Atomic replacement within one file system ("rename FROM TO: reason").
Error renameFile(const std::string& from, const std::string& to);

}  // namespace halvern
