#include "byte_budget.hpp"

#include <boost/asio/post.hpp>

#include "threads.hpp"

namespace devserver {

ByteBudget::ByteBudget(const asio::any_io_executor& hub, std::size_t bound) : bound_(bound), wake_(hub) {}

std::shared_ptr<void> ByteBudget::take(std::size_t bytes) {
  held_ += bytes;
  // The hold is a token without content: its deleter gives the bytes back.
  auto self = shared_from_this();
  return std::shared_ptr<void>(static_cast<void*>(nullptr), [self, bytes](void*) { self->giveBack(bytes); });
}

void ByteBudget::giveBack(std::size_t bytes) {
  held_ -= bytes;
  wake_.notify();
}

void releaseOnHub(std::shared_ptr<void>& hold) {
  if (hold.use_count() == 0) return;
  // At the end of the process the loop is gone and one thread is left.
  if (!executors().hub) {
    hold.reset();
    return;
  }
  asio::post(executors().hub, [last = std::move(hold)]() mutable { last.reset(); });
}

}  // namespace devserver
