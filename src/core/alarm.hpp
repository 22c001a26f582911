#pragma once
// A one-shot alarm that its owner arms, re-arms and disarms: for a limit
// checked on a hot path (one per write), where a coroutine racing each
// operation would cost more than the operation, and for a time-driven state
// that moves its own deadline. Arming replaces the previous arming; the
// handler runs on the executor when the time comes, and not when the alarm
// is re-armed, disarmed or destroyed first. A handler already on its way
// when the alarm is disarmed still runs, so an owner whose state may have
// moved on checks it there (as every asio completion handler does).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <utility>

namespace halvern {

class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Alarm(const boost::asio::any_io_executor& executor) : timer_(executor) {}
  ~Alarm() { disarm(); }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Runs `fire()` at `at` (at once when it has passed). The handler must not
  // assume the owner is alive: capture a weak reference.
  template <class Fire>
  void armAt(Clock::time_point at, Fire fire) {
    timer_.expires_at(at);
    timer_.async_wait([fire = std::move(fire)](const boost::system::error_code& ec) mutable {
      if (!ec) fire();
    });
  }
  template <class Fire>
  void armAfter(Clock::duration after, Fire fire) {
    armAt(Clock::now() + after, std::move(fire));
  }

  void disarm() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace halvern
