#pragma once
// What one load run measures: after a short warm-up, the answers that arrive
// within the window, their latencies, and the CPU time the driver and the
// processes under test spend in exactly that window.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct LoadPlan {
  int inFlight = 1;
  Clock::duration warmup = std::chrono::milliseconds(250);
  Clock::duration length = std::chrono::seconds(5);
  std::string path = "/2k";
  std::vector<int> cpuPids;  // the processes under test
};

// CPU seconds (user and system) of the driver, and of the given processes
// with all their threads.
double driverCPUSeconds();
double processCPUSeconds(const std::vector<int>& pids);
// Seconds the threads of the processes were ready to run but waited for a
// CPU: on a loaded machine a process below a full core may still be bound
// by its CPU.
double processRunWaitSeconds(const std::vector<int>& pids);

class LoadWindow {
 public:
  explicit LoadWindow(const LoadPlan& plan) : plan_(plan) {}

  // Waits out the warm-up and the window.
  asio::awaitable<void> run();
  // Once true, no new request should go out.
  bool over() const { return over_; }
  // One answer with its HTTP status, and how long it took; status 0 for a
  // request that got none (its connection failed).
  void answered(int status, Clock::duration latency);

  // One line of key=value pairs.
  std::string report() const;

 private:
  const LoadPlan& plan_;
  bool counting_ = false, over_ = false;
  std::uint64_t ok_ = 0, busy_ = 0, failed_ = 0;
  std::vector<std::uint32_t> latenciesNS_;  // of the 200 answers
  Clock::time_point start_, end_;
  double driverStart_ = 0, driverEnd_ = 0, measuredStart_ = 0, measuredEnd_ = 0, waitStart_ = 0, waitEnd_ = 0;
};

}  // namespace bench
