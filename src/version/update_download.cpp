// The transfers of the update: the checksum file and the build itself, on a
// client of their own (not the API client: no token, no version header).
// Both go through streamGet, the one place that knows the HTTP client.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "api/http_client.hpp"
#include "core/crypto.hpp"
#include "core/fields.hpp"
#include "core/strings.hpp"
#include "version/update.hpp"

namespace halvern {

namespace {

const BlockingHttpClient& downloadClient() {
  static const BlockingHttpClient client([] {
    HttpClientOptions o;
    o.timeout = std::chrono::minutes(10);
    o.followRedirects = true;
    o.maxBodyBytes = 64u << 10;  // only error replies are kept, and dropped
    o.allowURLCredentials = false;
    // The checksum comes from beside the build: a cleartext hop would let
    // anyone on the path answer both.
    o.refuseSchemeDowngrade = true;
    return o;
  }());
  return client;
}

struct StreamedReply {
  int status = 0;
  std::string statusLine;
};

// GET url, handing a 2xx body to sink as it arrives. A transfer that sink
// ends by returning false still reports the status it had.
Result<StreamedReply> streamGet(const std::string& url, std::function<bool(std::string_view)> sink, bool& sinkStopped) {
  HttpRequest request;
  request.url = url;
  sinkStopped = false;
  request.bodySink = [&](std::string_view piece) {
    if (sink(piece)) return true;
    sinkStopped = true;
    return false;
  };
  auto reply = downloadClient().perform(request);
  if (!reply) {
    if (sinkStopped) return StreamedReply{200, "200 OK"};
    return reply.error();
  }
  return StreamedReply{reply->status, reply->statusLine};
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// "12.3 MiB at 4.5 MiB/s" on standard error, redrawn in place while a
// terminal watches, erased when the download ends.
class ProgressLine {
 public:
  ProgressLine() {
    const char* term = std::getenv("TERM");
    enabled_ = ::isatty(STDERR_FILENO) == 1 && !(term && std::string_view(term) == "dumb");
  }
  ~ProgressLine() {
    if (enabled_ && drawn_) write("\r\x1b[K");
  }
  void update(std::uint64_t bytes) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(200)) return;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    write("\rdownloading " + mebibytes(static_cast<double>(bytes)) + " at " + mebibytes(rate) + "/s\x1b[K");
    drawn_ = true;
    lastDraw_ = now;
  }

 private:
  static std::string mebibytes(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return buf;
  }
  static void write(const std::string& text) {
    // Best effort: a progress line that cannot be shown changes nothing.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  bool enabled_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point lastDraw_;
};

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return makeError("write staged update: " + lowerFirst(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> fetchUpdateChecksum(const std::string& url) {
  std::string head;
  bool stopped = false;
  auto reply = streamGet(
      url,
      [&](std::string_view piece) {
        head.append(piece.substr(0, kMaxChecksumBytes - head.size()));
        return head.size() < kMaxChecksumBytes;
      },
      stopped);
  if (!reply) return wrapError("download update checksum", reply.error());
  if (!isSuccess(reply->status)) return makeError("download update checksum: " + reply->statusLine);
  if (head.empty()) return makeError("update checksum is empty");
  // The first white-space-separated field of the first line.
  auto words = splitFields(std::string_view(head).substr(0, head.find('\n')));
  std::string field = words.empty() ? std::string() : words.front();
  bool hex = field.size() == 64;
  for (char c : field) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return makeError("update checksum is malformed");
  return toLower(field);
}

Result<std::string> downloadUpdate(const std::string& url, int fd) {
  Sha256Stream hash;
  std::uint64_t total = 0;
  bool tooLarge = false;
  Error writeErr;
  ProgressLine progress;
  bool stopped = false;
  auto reply = streamGet(
      url,
      [&](std::string_view piece) {
        if (total + piece.size() > kMaxUpdateBytes) {
          tooLarge = true;
          return false;
        }
        if (auto err = writeAll(fd, piece)) {
          writeErr = err;
          return false;
        }
        hash.update(piece);
        total += piece.size();
        progress.update(total);
        return true;
      },
      stopped);
  if (writeErr) return wrapError("download update", writeErr);
  if (!reply) return wrapError("download update", reply.error());
  if (!isSuccess(reply->status)) return makeError("download update: " + reply->statusLine);
  if (tooLarge) return makeError("downloaded update exceeds " + std::to_string(kMaxUpdateBytes) + " bytes");
  if (total == 0) return makeError("downloaded update is empty");
  return hash.finishHex();
}

}  // namespace halvern
