#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace halvern {

namespace {

// An OS error with the operation and path, as "open PATH: reason".
class PathError : public ErrorValue {
 public:
  PathError(std::string op, std::string path, int code) : op_(std::move(op)), path_(std::move(path)), code_(code) {}
  std::string message() const override { return op_ + " " + path_ + ": " + reason(); }
  int code() const { return code_; }

 private:
  std::string reason() const {
    switch (code_) {
      case ENOENT:
        return "no such file or directory";
      case EACCES:
        return "permission denied";
      case EISDIR:
        return "is a directory";
      case ENOTDIR:
        return "not a directory";
      case ENOSPC:
        return "no space left on device";
      case EEXIST:
        return "file exists";
      default: {
        std::string s = std::strerror(code_);
        // Lower-cases the first letter so that system texts read like the fixed ones above.
        if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
        return s;
      }
    }
  }
  std::string op_, path_;
  int code_;
};

}  // namespace

Error pathError(std::string op, const std::string& path, int code) {
  return Error(std::make_shared<PathError>(std::move(op), path, code));
}

// Tests the first PathError that errorAs meets, depth first. In a joined error, a later "not
// found" does not count if another PathError comes before it.
bool isNotFound(const Error& error) {
  auto* e = errorAs<PathError>(error);
  return e && e->code() == ENOENT;
}

// Cuts at the last slash: "a/b" gives "a", "/etc" gives "/", and "name" gives ".". A trailing
// slash counts, so "a/b/" gives "a/b".
std::string parentDirectory(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Adding a slash to an empty a would turn the relative b into a path from the root.
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// Creates parents first by recursion. With only "a" present, "a/b/c" first recurses to make "a/b",
// then makes itself. The recursion ends at a directory that exists, or when the parent is "." or
// "/".
Error makeDirectories(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return pathError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentDirectory(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = makeDirectories(parent)) return err;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return pathError("mkdir", path, errno);
  return {};
}

Result<std::string> readWholeFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return pathError("open", path, errno);
  return readOpenFile(fd.get(), path);
}

Result<std::string> readOpenFile(int fd, const std::string& path) {
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<FileInfo> fileStatus(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError("stat", path, errno);
  // The mask drops the file type bits that st_mode also carries.
  return FileInfo{S_ISDIR(st.st_mode), static_cast<unsigned>(st.st_mode & 07777)};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound includes path.size() so that a trailing slash yields one last empty part, which is
  // dropped. The loop ends because start then becomes path.size() + 1.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." removes the part before it, unless that is a kept "..". With nothing to remove, it
      // is kept in a relative path and dropped at the root: "a/../../b" becomes "../b", and
      // "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> absolutePath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::vector<char> buf(4096);
  // ERANGE means the buffer is too small, so it is doubled until the directory fits.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return pathError("getwd", ".", errno);
    buf.resize(buf.size() * 2);
  }
  return cleanPath(joinPath(buf.data(), path));
}

Error removeFileIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return {};
}

// The order is what makes this atomic: permissions, data, fsync and close all succeed on the
// temporary file before rename makes it visible. Until then the file at path is untouched.
Error writeFileAtomic(const std::string& path, std::string_view data, FileMode mode) {
  mode_t bits = 0600;
  struct stat st {};
  if (mode == FileMode::KeepExisting && ::stat(path.c_str(), &st) == 0) bits = st.st_mode & 07777;

  // The temporary file must be in the target's directory, since rename cannot cross file systems.
  // For "a/state" it starts with "a/.state.tmp-". Without a slash, find_last_of gives npos, and
  // npos + 1 wraps to 0, which takes the whole name.
  auto created = createUniqueFile(parentDirectory(path), "." + path.substr(path.find_last_of('/') + 1) + ".tmp-");
  if (!created) {
    // Named after the file being written, not the temporary one.
    auto* cause = errorAs<PathError>(created.error());
    return pathError("open", path, cause ? cause->code() : EIO);
  }
  FileDescriptor fd(created->fd);
  std::string tmp = created->path;

  // The code arrives by value, so the errno of the failed call survives whatever unlink does to
  // errno.
  auto fail = [&](const char* op, int code) {
    ::unlink(tmp.c_str());
    return pathError(op, path, code);
  };
  // createUniqueFile makes the file 0600. fchmod sets the wanted bits exactly, as the umask does
  // not apply to it.
  if (::fchmod(fd.get(), bits) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // write may take fewer bytes than asked, so the next round goes on from off.
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Released first, so the destructor cannot close the same number again, which by then might
  // belong to another open file.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

Result<CreatedFile> createUniqueFile(const std::string& dir, std::string_view prefix) {
  std::string pattern = joinPath(dir, prefix);
  std::string tmpl = pattern + "XXXXXX";
  // mkostemp writes the random characters over the XXXXXX in place, so it needs a writable,
  // null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return pathError("createtemp", pattern + "*", errno);
  // The open descriptor passes to the caller, who must close it.
  return CreatedFile{fd, std::string(name.data())};
}

Error copyFile(const std::string& source, const std::string& destination, unsigned mode) {
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return pathError("open", source, errno);
  FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 0777));
  if (out.get() < 0) return pathError("open", destination, errno);
  // Holds the first failure. Once it is set, the copy loops stop and the sync is skipped, but the
  // destination is still closed.
  Error first;
  // An existing destination keeps its own bits through open: set them.
  if (::fchmod(out.get(), mode & 0777) != 0) first = pathError("chmod", destination, errno);
  char buf[65536];
  while (!first) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = pathError("read", source, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && !first;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno != EINTR) first = pathError("write", destination, errno);
        // After EINTR, first is still empty and off has not moved, so the same bytes are written
        // again. After another error the loop condition ends the loop.
        continue;
      }
      off += w;
    }
  }
  if (!first && ::fsync(out.get()) != 0) first = pathError("sync", destination, errno);
  int closed = ::close(out.release());
  if (first) return first;
  if (closed != 0) return pathError("close", destination, errno);
  return {};
}

Error renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // Both paths go in the path slot, which gives the text "rename FROM TO: reason".
  return pathError("rename", from + " " + to, errno);
}

Result<std::string> readLink(const std::string& path) {
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return pathError("readlink", path, errno);
    // readlink cuts long targets without an error, so a full buffer may be a truncated one. A
    // target of exactly 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string resolveSymlinksOrKeep(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out(real);
  // With a null second argument, realpath allocates the result with malloc, so it must be freed
  // here.
  std::free(real);
  return out;
}

}  // namespace halvern
