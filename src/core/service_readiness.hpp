#pragma once
// What a long-running command tells the service manager: READY=1 once every
// channel it runs (a public tunnel, the hosting runtime) has been up and
// registered, STATUS= with the meters' one-line summary when it changed (at
// most once a second), WATCHDOG=1 every half watchdog interval but only while
// every channel is alive, and STOPPING=1 once, when the command begins to end.
// The rule is kept apart from the socket so that it can be tested with a
// clock of its own. Everything runs on the event loop thread.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"

namespace halvern {

class ServiceReadiness;

// One channel's reports; an empty part (no service manager) reports nothing.
class ReadinessPart {
 public:
  ReadinessPart() = default;
  ReadinessPart(std::shared_ptr<ServiceReadiness> link, std::size_t index) : link_(std::move(link)), index_(index) {}

  // Alive: registered, and its channel's liveness holds.
  void setAlive(bool alive) const;
  // The meter's one-line summary.
  void setSummary(std::string line) const;

 private:
  std::shared_ptr<ServiceReadiness> link_;
  std::size_t index_ = 0;
};

class ServiceReadiness {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<void(const std::string&)>;

  // watchdog: the manager's watchdog interval, none when it keeps none.
  ServiceReadiness(Send send, std::optional<Clock::duration> watchdog);
  // Over NOTIFY_SOCKET; none when it is unset.
  static std::shared_ptr<ServiceReadiness> fromEnvironment();
  // The rule alone, telling no one: what the readiness endpoint asks.
  static std::shared_ptr<ServiceReadiness> silent();

  // Parts are added before any reports; READY=1 waits for all of them. The
  // name says what a part is in a reason ("http tunnel").
  static ReadinessPart addPart(const std::shared_ptr<ServiceReadiness>& link, std::string name = "channel");
  void setAlive(std::size_t part, bool alive);
  void setSummary(std::size_t part, std::string line);
  // Status and watchdog when due.
  void tick(Clock::time_point now);
  void stopping();

  bool ready() const { return ready_; }
  // Empty while every part is alive and the command is not stopping; else
  // why not: "stopping", "starting" (no part yet) or the parts that are down.
  std::string notReadyReason() const;
  // How often tick wants to run: a second, or half the watchdog if shorter.
  Clock::duration tickInterval() const;

 private:
  struct Part {
    std::string name;
    bool alive = false;
    std::string summary;
  };
  bool allAlive() const;
  void sendWatchdog(Clock::time_point now);

  Send send_;
  std::optional<Clock::duration> watchdog_;
  std::vector<Part> parts_;
  bool ready_ = false;
  bool stopping_ = false;
  std::string lastStatus_;
  std::optional<Clock::time_point> lastStatusAt_, lastWatchdogAt_;
};

// Drives a link for the life of a command: ticks under ctx, STOPPING=1 when
// ctx ends or the scope goes (whichever comes first). A null link does nothing.
class ServiceReadinessScope {
 public:
  ServiceReadinessScope(std::shared_ptr<ServiceReadiness> link, const ContextPtr& ctx);
  ~ServiceReadinessScope();
  ServiceReadinessScope(const ServiceReadinessScope&) = delete;
  ServiceReadinessScope& operator=(const ServiceReadinessScope&) = delete;

 private:
  std::shared_ptr<ServiceReadiness> link_;
  ContextPtr ticks_;
};

// The summary without terminal escape sequences (a meter's lines carry
// colours when standard output is a terminal).
std::string withoutEscapes(std::string_view text);

}  // namespace halvern
