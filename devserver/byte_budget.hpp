#pragma once
// Bytes on their way into a control channel, counted from the moment a
// sender takes them (before it reads them from a public client) until the
// channel's writer has put them on the wire. Senders wait while the count is
// at its bound, so a channel that drains slowly slows the public side down
// instead of piling its bytes up in memory. Used on the hub only: the last
// copy of a hold goes there too (releaseOnHub hands one over from elsewhere).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "core/wakeup.hpp"

namespace devserver {

namespace asio = boost::asio;

// Ends a hold held off the hub: its last copy goes on the hub.
void releaseOnHub(std::shared_ptr<void>& hold);

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  ByteBudget(const asio::any_io_executor& hub, std::size_t bound);

  // At or over the bound: a sender waits before it takes more. A single
  // take may pass the bound, so a message larger than it still goes.
  bool full() const { return held_ >= bound_; }
  std::size_t held() const { return held_; }
  // Counts `bytes` until the last copy of the returned hold is gone.
  std::shared_ptr<void> take(std::size_t bytes);
  // Returns once bytes were given back or `wakeAll` was called; the waiter
  // checks its condition again.
  asio::awaitable<void> waitForChange() { return wake_.wait(); }
  // Wakes the waiters without a change (their connection ended).
  void wakeAll() { wake_.notify(); }

 private:
  void giveBack(std::size_t bytes);

  std::size_t bound_;
  std::size_t held_ = 0;
  halvern::Wakeup wake_;
};

}  // namespace devserver
