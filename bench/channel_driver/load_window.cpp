/*
 * Measures one load run by taking the clock and the CPU counters at both edges of a timed window
 * and reporting the differences. run() drives the phases through counting_ and over_, while the
 * load code calls answered() for each result and stops sending once over() is true. report() makes
 * sense only after run() has finished, since it divides by the time between start_ and end_.
 */
#include "load_window.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace bench {

double driverCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double processCPUSeconds(const std::vector<int>& pids) {
  static const double ticksPerSecond = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  for (int pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: fields are counted after its ")".
    auto close = text.rfind(')');
    // A process that is gone leaves the text empty and adds nothing to the total.
    if (close == std::string::npos) continue;
    // Skips ")" and the space after it, so the first field read is number 3, as the loop's counter
    // expects.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    // The kernel counts in clock ticks: at 100 per second, 250 user and 50 system ticks make 3
    // seconds.
    total += (utime + stime) / ticksPerSecond;
  }
  return total;
}

double processRunWaitSeconds(const std::vector<int>& pids) {
  double total = 0;
  for (int pid : pids) {
    std::error_code ec;
    // With ec, a missing task directory gives an empty loop instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      // "<ns on a CPU> <ns waiting on a run queue> <time slices>"
      std::ifstream stat(task.path() / "schedstat");
      double onCPU = 0, waiting = 0;
      if (stat >> onCPU >> waiting) total += waiting / 1e9;
    }
  }
  return total;
}

asio::awaitable<void> LoadWindow::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(plan_.warmup);
  co_await timer.async_wait(asio::use_awaitable);
  // Nothing is awaited between these snapshots and counting_, so on the driver's single thread no
  // answer is handled in between. The closing edge below works the same way.
  measuredStart_ = processCPUSeconds(plan_.cpuPids);
  waitStart_ = processRunWaitSeconds(plan_.cpuPids);
  driverStart_ = driverCPUSeconds();
  start_ = Clock::now();
  counting_ = true;
  timer.expires_after(plan_.length);
  co_await timer.async_wait(asio::use_awaitable);
  end_ = Clock::now();
  driverEnd_ = driverCPUSeconds();
  measuredEnd_ = processCPUSeconds(plan_.cpuPids);
  waitEnd_ = processRunWaitSeconds(plan_.cpuPids);
  counting_ = false;
  over_ = true;
}

void LoadWindow::answered(int status, Clock::duration latency) {
  // A lost connection (status 0) spoils the run wherever it falls.
  if (status == 0) ++failed_;
  // Returning on status 0 here also keeps a lost connection from being counted twice.
  if (!counting_ || status == 0) return;
  // Latencies are kept for 200 answers alone, so quick refusals don't pull the percentiles down.
  // Values are capped at UINT32_MAX nanoseconds, about 4.29 seconds.
  if (status == 200) {
    ++ok_;
    latenciesNS_.push_back(
        static_cast<std::uint32_t>(std::min<std::int64_t>(std::chrono::nanoseconds(latency).count(), UINT32_MAX)));
  } else if (status == 503) {
    ++busy_;
  } else {
    ++failed_;
  }
}

std::string LoadWindow::report() const {
  double seconds = std::chrono::duration<double>(end_ - start_).count();
  std::vector<std::uint32_t> sorted = latenciesNS_;
  auto percentileUS = [&sorted](double q) {
    if (sorted.empty()) return 0.0;
    // The rank is rounded down: with 200 samples, 0.99 * 199 = 197.01 picks index 197. nth_element
    // reorders only the local copy and accepts any starting order, so the percentiles can be asked
    // for in any sequence.
    auto at = sorted.begin() + static_cast<std::ptrdiff_t>(q * double(sorted.size() - 1));
    std::nth_element(sorted.begin(), at, sorted.end());
    return *at / 1000.0;
  };
  // Every answer costs the driver, the busy ones too.
  double answers = double(ok_ + busy_ + failed_);
  // For example, 0.5 CPU seconds over 100000 answers is 5 us each; without answers it is 0.
  auto perAnswerUS = [answers](double cpuSeconds) { return answers > 0 ? cpuSeconds * 1e6 / answers : 0.0; };
  double driverUS = perAnswerUS(driverEnd_ - driverStart_);
  double measured = measuredEnd_ - measuredStart_;
  char line[512];
  std::snprintf(line, sizeof line,
                "in_flight=%d ok=%llu busy=%llu failed=%llu seconds=%.3f rps=%.0f busy_rps=%.0f p50_us=%.1f "
                "p99_us=%.1f driver_cpu_us=%.2f",
                plan_.inFlight, static_cast<unsigned long long>(ok_), static_cast<unsigned long long>(busy_),
                static_cast<unsigned long long>(failed_), seconds, double(ok_) / seconds, double(busy_) / seconds,
                percentileUS(0.50), percentileUS(0.99), driverUS);
  std::string out = line;
  // line is reused below, which is fine because out already holds a copy of the first part.
  if (!plan_.cpuPids.empty()) {
    double measuredUS = perAnswerUS(measured);
    std::snprintf(line, sizeof line, " cpu_us=%.2f cores=%.2f run_wait=%.2f driver_cheaper=%s", measuredUS,
                  measured / seconds, (waitEnd_ - waitStart_) / seconds, driverUS < measuredUS ? "yes" : "no");
    out += line;
  }
  return out;
}

}  // namespace bench
