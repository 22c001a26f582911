#pragma once
// The metrics endpoint of a long-running command: a small HTTP/1.1 server on
// the event loop answering GET (and HEAD) /metrics with the exposition text,
// /healthz with 200 while the process runs, and /readyz with 200 while the
// runtime is ready or 503 with the reason. It reads the runtime's state only
// when asked.
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/result.hpp"
#include "metrics/metrics_address.hpp"

namespace halvern {

struct MetricsRoutes {
  std::function<std::string()> metrics;
  // Empty while ready, the reason otherwise.
  std::function<std::string()> notReady;
};

class MetricsServer {
 public:
  // Listens at once (a bind error is returned) and serves until ctx ends or
  // the server goes. A stale socket file at a unix: path is replaced.
  static Result<std::unique_ptr<MetricsServer>> start(const ContextPtr& ctx, const MetricsAddress& address,
                                                      MetricsRoutes routes);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

 private:
  explicit MetricsServer(ContextPtr serving, std::string unixPath)
      : serving_(std::move(serving)), unixPath_(std::move(unixPath)) {}
  ContextPtr serving_;
  std::string unixPath_;
};

// One answer, apart from the socket: (status, content type, body) for a
// method and a request target.
struct MetricsReply {
  int status = 200;
  std::string contentType;
  std::string body;
  bool allowHeader = false;  // 405: Allow: GET, HEAD
};
MetricsReply answerMetricsRequest(const MetricsRoutes& routes, std::string_view method, std::string_view target);

}  // namespace halvern
