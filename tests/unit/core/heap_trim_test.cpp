#include "core/heap_trim.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <vector>

#include "core/tasks.hpp"

namespace halvern {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1 << 20;

struct Tick {
  std::uint64_t moved, kept;
  bool trim;
  std::uint64_t afterTrim = 0;  // the level a trim left, when it trims
};
struct PolicyCase {
  const char* name;
  std::vector<Tick> ticks;
};

class HeapTrimPolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(HeapTrimPolicyTable, TrimsOnlyWhenQuietAfterGrowth) {
  HeapTrimPolicy policy;
  int n = 0;
  for (const Tick& t : GetParam().ticks) {
    EXPECT_EQ(policy.shouldTrim(t.moved, t.kept), t.trim) << "tick " << n;
    if (t.trim) policy.trimmed(t.afterTrim);
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeapTrimPolicyTable,
    ::testing::Values(
        // A burst: kept memory grows while bytes flow, and is trimmed once they stop.
        PolicyCase{"burst_then_quiet", {{0, 10 * MiB, false}, {500 * MiB, 700 * MiB, false}, {0, 700 * MiB, true}}},
        // A steady stream keeps what it reuses, however long it runs.
        PolicyCase{"steady_stream", {{0, 10 * MiB, false}, {900 * MiB, 40 * MiB, false}, {900 * MiB, 40 * MiB, false}}},
        // Light traffic counts as quiet.
        PolicyCase{"light_traffic", {{0, 10 * MiB, false}, {MiB / 2, 20 * MiB, true, 11 * MiB}}},
        PolicyCase{"small_growth", {{0, 10 * MiB, false}, {0, 13 * MiB, false}}},
        // Memory freed long after the traffic stopped (a connection closed late).
        PolicyCase{"freed_later",
                   {{0, MiB, false}, {0, 300 * MiB, true, 2 * MiB}, {0, 2 * MiB, false}, {0, 40 * MiB, true, MiB}}},
        // What a trim could not return is not trimmed for again.
        PolicyCase{"growth_counts_from_the_trimmed_level",
                   {{0, 10 * MiB, false},
                    {0, 30 * MiB, true, 20 * MiB},
                    {0, 20 * MiB, false},
                    {0, 23 * MiB, false},
                    {0, 25 * MiB, true, 20 * MiB}}},
        PolicyCase{"a_lower_level_lowers_the_floor",
                   {{0, 30 * MiB, false}, {0, 10 * MiB, false}, {0, 15 * MiB, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeapTrim, KeepsFreedMemoryWhileBytesFlowAndReturnsItOnceQuiet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in its quarantine";
#endif
  // The allocator settings of the executable: freed memory is kept.
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  asio::io_context io;
  auto ctx = Context::background(io.get_executor());
  bool busy = true;
  std::uint64_t moved = 0;
  int ticks = 0;
  auto movedTotal = [&] {
    ++ticks;
    if (busy) moved += 16 * MiB;
    return moved;
  };
  ctx->spawn(trimHeapWhenQuiet(ctx, movedTotal, 5ms));
  std::uint64_t baseline = 0, held = 0, heldWhileBusy = 0, returned = 0;
  auto untilTicks = [&](int count) -> asio::awaitable<void> {
    while (ticks < count) co_await sleepFor(ctx, 1ms);
  };
  ctx->spawn([&]() -> asio::awaitable<void> {
    co_await untilTicks(2);  // the trimmer has seen the level before the burst
    baseline = keptHeapBytes();
    std::vector<char*> blocks;
    for (int i = 0; i < 256; ++i) {
      blocks.push_back(static_cast<char*>(std::malloc(256 << 10)));
      std::memset(blocks.back(), 1, 256 << 10);
    }
    for (char* b : blocks) std::free(b);
    held = keptHeapBytes();
    co_await untilTicks(ticks + 5);
    heldWhileBusy = keptHeapBytes();
    busy = false;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (keptHeapBytes() > baseline + 8 * MiB && std::chrono::steady_clock::now() < deadline) {
      co_await sleepFor(ctx, 5ms);
    }
    returned = keptHeapBytes();
    ctx->cancel();
  }());
  io.run();
  EXPECT_GT(held, baseline + 48 * MiB);
  EXPECT_GT(heldWhileBusy, baseline + 48 * MiB);
  EXPECT_LE(returned, baseline + 8 * MiB) << "baseline " << baseline << ", held " << held;
}

}  // namespace
}  // namespace halvern
