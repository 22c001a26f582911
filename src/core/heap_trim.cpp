#include "core/heap_trim.hpp"

#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "core/tasks.hpp"

namespace halvern {

bool HeapTrimPolicy::shouldTrim(std::uint64_t moved, std::uint64_t kept) {
  if (!floor_ || kept < *floor_) floor_ = kept;
  // While bytes flow the kept memory is being reused: trimming it would
  // only have it faulted in again.
  return moved < kQuietBytes && kept > *floor_ + kGrowthBytes;
}

std::uint64_t keptHeapBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0, shared = 0;
  if (!(statm >> size >> resident >> shared) || shared > resident) return 0;
  std::uint64_t own = (resident - shared) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct mallinfo2 heap = ::mallinfo2();
  std::uint64_t inUse = heap.uordblks + heap.hblkhd;
  return own > inUse ? own - inUse : 0;
}

asio::awaitable<void> trimHeapWhenQuiet(ContextPtr ctx, std::function<std::uint64_t()> movedTotal,
                                        std::chrono::steady_clock::duration tick) {
  HeapTrimPolicy policy;
  std::uint64_t last = movedTotal();
  for (;;) {
    // (co_await stays out of loop conditions: GCC 12 miscompiles it there.)
    bool ticked = co_await sleepFor(ctx, tick);
    if (!ticked) co_return;
    std::uint64_t now = movedTotal();
    if (policy.shouldTrim(now - last, keptHeapBytes())) {
      // Returns the free top of every arena and the free pages inside them.
      ::malloc_trim(0);
      policy.trimmed(keptHeapBytes());
    }
    last = now;
  }
}

}  // namespace halvern
