#pragma once
// Jobs handed to one event loop from other threads, in batches. A push
// appends to a mutex-guarded list and posts a drain to the owning loop only
// when the list was empty; the drain takes the whole list at once and runs
// its jobs in order. A loop that sleeps in epoll_wait is woken (an eventfd
// write, a context switch) once per batch instead of once per job, so under
// load most hand-overs cost a lock and an append.
//
// Crosses threads: the list and the flag that a drain is posted, both under
// the mutex. Jobs run on the owner's loop only; the list they ran from is
// kept for the next batch by the drain alone. Held by shared_ptr: a posted
// drain keeps the inbox alive; jobs still queued when the owning loop is
// destroyed are destroyed unrun.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvern {

namespace asio = boost::asio;

class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  static std::shared_ptr<Inbox> create(asio::any_io_executor owner) {
    return std::shared_ptr<Inbox>(new Inbox(std::move(owner)));
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  // From any thread: job() runs later on the owner's loop. Move-only jobs
  // are fine.
  template <class Job>
  void push(Job&& job) {
    auto queued = std::make_unique<Queued<std::decay_t<Job>>>(std::forward<Job>(job));
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(queued));
      wake = !drainPosted_;
      drainPosted_ = true;
    }
    if (wake) asio::post(owner_, [self = shared_from_this()] { self->drain(); });
  }

  const asio::any_io_executor& owner() const { return owner_; }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Queued final : Job {
    explicit Queued(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  explicit Inbox(asio::any_io_executor owner) : owner_(std::move(owner)) {}

  // On the owner's loop.
  void drain() {
    {
      std::lock_guard lock(mutex_);
      running_.swap(jobs_);
      drainPosted_ = false;
    }
    for (auto& job : running_) job->run();
    running_.clear();
  }

  asio::any_io_executor owner_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Job>> jobs_;     // under mutex_
  bool drainPosted_ = false;                   // under mutex_
  std::vector<std::unique_ptr<Job>> running_;  // the drain's own, on the owner's loop
};

}  // namespace halvern
