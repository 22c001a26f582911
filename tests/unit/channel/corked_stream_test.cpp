// The write-holding layer under the WebSocket stream, over a stream that
// records each write it is given.
#include "channel/corked_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

namespace halvern {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

class RecordingStream {
 public:
  using executor_type = asio::io_context::executor_type;
  explicit RecordingStream(asio::io_context& io) : io_(io) {}
  executor_type get_executor() { return io_.get_executor(); }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    std::string bytes(asio::buffer_size(buffers), '\0');
    asio::buffer_copy(asio::buffer(bytes), buffers);
    ErrorCode ec = failNext ? asio::error::broken_pipe : ErrorCode{};
    if (!ec) writes.push_back(bytes);
    asio::post(io_, [h = std::move(handler), ec, n = ec ? 0 : bytes.size()]() mutable { h(ec, n); });
  }

  std::vector<std::string> writes;
  bool failNext = false;

 private:
  asio::io_context& io_;
};

struct Step {
  enum Action { Cork, Uncork, Write, FailWrites } action;
  std::string bytes;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> wantWrites;   // what reached the stream below
  std::vector<std::string> wantResults;  // per write: its size, or the error
};

const std::string kLarge(CorkedStream<RecordingStream>::kPendingLimit, 'L');

std::vector<Case> cases() {
  return {
      {"UncorkedWritesPassStraightThrough", {{Step::Write, "abc"}, {Step::Write, "de"}}, {"abc", "de"}, {"3", "2"}},
      {"HeldWritesLeaveWithTheFirstUncorkedOne",
       {{Step::Cork, ""}, {Step::Write, "a"}, {Step::Write, "bb"}, {Step::Uncork, ""}, {Step::Write, "ccc"}},
       {"abbccc"},
       {"1", "2", "3"}},
      {"AWritePastTheLimitTakesTheHeldOnesWithIt",
       {{Step::Cork, ""},
        {Step::Write, "a"},
        {Step::Write, kLarge},
        {Step::Write, "d"},
        {Step::Uncork, ""},
        {Step::Write, "e"}},
       {"a" + kLarge, "de"},
       {"1", std::to_string(kLarge.size()), "1", "1"}},
      {"ALargeWriteWithNothingHeldIsNotCopied",
       {{Step::Cork, ""}, {Step::Write, kLarge + "x"}},
       {kLarge + "x"},
       {std::to_string(kLarge.size() + 1)}},
      {"AFailedFlushIsReportedToTheWriteThatFlushed",
       {{Step::Cork, ""}, {Step::Write, "a"}, {Step::FailWrites, ""}, {Step::Uncork, ""}, {Step::Write, "b"}},
       {},
       {"1", "Broken pipe"}},
  };
}

// Writes as their sizes and first bytes: the large ones would flood a failure.
std::string summary(const std::vector<std::string>& writes) {
  std::string out;
  for (const auto& write : writes) out += "[" + std::to_string(write.size()) + " bytes: " + write.substr(0, 3) + "…]";
  return out;
}

class CorkedStreamTest : public ::testing::TestWithParam<Case> {};

TEST_P(CorkedStreamTest, SendsWhatWasHeldInOrderAndInOneWrite) {
  asio::io_context io;
  CorkedStream<RecordingStream> stream(io);
  std::vector<std::string> results;
  for (const auto& step : GetParam().steps) {
    switch (step.action) {
      case Step::Cork:
        stream.cork();
        break;
      case Step::Uncork:
        stream.uncork();
        break;
      case Step::FailWrites:
        stream.next_layer().failNext = true;
        break;
      case Step::Write: {
        bool done = false;
        stream.async_write_some(asio::buffer(step.bytes), [&](ErrorCode ec, std::size_t n) {
          results.push_back(ec ? ec.message() : std::to_string(n));
          done = true;
        });
        // The layer never completes a write inside the call that starts it.
        EXPECT_FALSE(done);
        io.restart();
        io.run();
        EXPECT_TRUE(done);
        break;
      }
    }
  }
  const auto& writes = stream.next_layer().writes;
  EXPECT_TRUE(writes == GetParam().wantWrites) << summary(writes) << " instead of " << summary(GetParam().wantWrites);
  EXPECT_EQ(results, GetParam().wantResults);
}

INSTANTIATE_TEST_SUITE_P(Steps, CorkedStreamTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern
