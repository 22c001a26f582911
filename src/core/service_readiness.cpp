#include "core/service_readiness.hpp"

#include "core/service_notify.hpp"
#include "core/tasks.hpp"

namespace halvern {

namespace {

constexpr auto kStatusInterval = std::chrono::seconds(1);

asio::awaitable<void> tickLoop(ContextPtr ctx, std::shared_ptr<ServiceReadiness> link) {
  while (true) {
    bool ticked = co_await sleepFor(ctx, link->tickInterval());
    if (!ticked) co_return;
    link->tick(ServiceReadiness::Clock::now());
  }
}

}  // namespace

void ReadinessPart::setAlive(bool alive) const {
  if (link_) link_->setAlive(index_, alive);
}

void ReadinessPart::setSummary(std::string line) const {
  if (link_) link_->setSummary(index_, std::move(line));
}

ServiceReadiness::ServiceReadiness(Send send, std::optional<Clock::duration> watchdog)
    : send_(std::move(send)), watchdog_(watchdog) {}

std::shared_ptr<ServiceReadiness> ServiceReadiness::fromEnvironment() {
  std::shared_ptr<NotifySocket> socket = NotifySocket::fromEnvironment();
  if (!socket) return nullptr;
  std::optional<Clock::duration> watchdog;
  if (auto interval = watchdogIntervalFromEnvironment()) watchdog = *interval;
  return std::make_shared<ServiceReadiness>([socket](const std::string& message) { socket->send(message); }, watchdog);
}

std::shared_ptr<ServiceReadiness> ServiceReadiness::silent() {
  return std::make_shared<ServiceReadiness>(Send{}, std::nullopt);
}

ReadinessPart ServiceReadiness::addPart(const std::shared_ptr<ServiceReadiness>& link, std::string name) {
  if (!link) return {};
  Part part;
  part.name = std::move(name);
  link->parts_.push_back(std::move(part));
  return ReadinessPart(link, link->parts_.size() - 1);
}

std::string ServiceReadiness::notReadyReason() const {
  if (stopping_) return "stopping";
  if (parts_.empty()) return "starting";
  std::string down;
  for (const auto& p : parts_) {
    if (p.alive) continue;
    if (!down.empty()) down += ", ";
    down += p.name;
  }
  return down.empty() ? "" : "not connected and registered: " + down;
}

bool ServiceReadiness::allAlive() const {
  if (parts_.empty()) return false;
  for (const auto& p : parts_) {
    if (!p.alive) return false;
  }
  return true;
}

void ServiceReadiness::setAlive(std::size_t part, bool alive) {
  if (part >= parts_.size() || parts_[part].alive == alive) return;
  parts_[part].alive = alive;
  if (stopping_ || !allAlive()) return;
  if (!ready_) {
    ready_ = true;
    if (send_) send_("READY=1");
  }
  // Back to alive: the watchdog hears of it at once.
  if (watchdog_) sendWatchdog(Clock::now());
}

void ServiceReadiness::setSummary(std::size_t part, std::string line) {
  if (part < parts_.size()) parts_[part].summary = withoutEscapes(line);
}

void ServiceReadiness::tick(Clock::time_point now) {
  if (stopping_) return;
  std::string status;
  for (const auto& p : parts_) {
    if (p.summary.empty()) continue;
    if (!status.empty()) status += "; ";
    status += p.summary;
  }
  if (status != lastStatus_ && (!lastStatusAt_ || now - *lastStatusAt_ >= kStatusInterval)) {
    lastStatus_ = status;
    lastStatusAt_ = now;
    if (send_) send_("STATUS=" + status);
  }
  if (watchdog_ && allAlive() && (!lastWatchdogAt_ || now - *lastWatchdogAt_ >= *watchdog_ / 2)) sendWatchdog(now);
}

void ServiceReadiness::sendWatchdog(Clock::time_point now) {
  lastWatchdogAt_ = now;
  if (send_) send_("WATCHDOG=1");
}

void ServiceReadiness::stopping() {
  if (stopping_) return;
  stopping_ = true;
  if (send_) send_("STOPPING=1");
}

ServiceReadiness::Clock::duration ServiceReadiness::tickInterval() const {
  Clock::duration interval = kStatusInterval;
  if (watchdog_ && *watchdog_ / 2 < interval) interval = *watchdog_ / 2;
  return interval;
}

ServiceReadinessScope::ServiceReadinessScope(std::shared_ptr<ServiceReadiness> link, const ContextPtr& ctx)
    : link_(std::move(link)) {
  if (!link_) return;
  ticks_ = Context::withCancel(ctx);
  ticks_->onDone([link = link_] { link->stopping(); });
  ticks_->spawn(tickLoop(ticks_, link_));
}

ServiceReadinessScope::~ServiceReadinessScope() {
  if (ticks_) ticks_->cancel();
}

std::string withoutEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    // ESC "[" parameters and intermediates, then one final byte.
    if (i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (static_cast<unsigned char>(text[i]) < 0x40 || text[i] > 0x7e)) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace halvern
