#pragma once
// Freed heap memory goes back to the system once traffic has gone quiet.
// main sets the allocator to keep what is freed, so that a steady stream
// reuses its message buffers instead of faulting them in anew for each
// message; after a burst of large messages (many big HTTP responses at once)
// that memory would otherwise stay resident for the life of the process.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/context.hpp"

namespace halvern {

class HeapTrimPolicy {
 public:
  // Fewer bytes than this moved in one tick: the traffic has gone quiet.
  static constexpr std::uint64_t kQuietBytes = 1 << 20;
  // Growth of the kept memory above its lowest level (or the level after
  // the last trim) that is worth a trim.
  static constexpr std::uint64_t kGrowthBytes = 4 << 20;

  // Given the bytes moved since the last tick and the kept bytes now.
  bool shouldTrim(std::uint64_t moved, std::uint64_t kept);
  // The kept bytes after a trim: new growth is measured from there.
  void trimmed(std::uint64_t kept) { floor_ = kept; }

 private:
  std::optional<std::uint64_t> floor_;
};

// The process's own resident memory (heap, stacks; not shared library
// pages) less what the heap has in use: what freed memory keeps resident.
// 0 when it cannot be read.
std::uint64_t keptHeapBytes();

// Once a second until ctx ends, trims the heap when the policy asks for it.
// movedTotal: a count of the bytes the process has moved so far.
asio::awaitable<void> trimHeapWhenQuiet(ContextPtr ctx, std::function<std::uint64_t()> movedTotal,
                                        std::chrono::steady_clock::duration tick = std::chrono::seconds(1));

}  // namespace halvern
