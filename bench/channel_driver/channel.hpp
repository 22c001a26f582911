#pragma once
// The driver's end of one control channel: the hello, pongs to the client's
// pings, and each text message handed to whoever drives the load. Messages
// queued while a write is under way leave together in the next one, so a
// burst of them costs one system call.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ws_frames.hpp"

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // early: bytes that were read past the upgrade request.
  Channel(tcp::socket socket, std::string_view early);

  // Greets the client with hello for sessionID, then reads until the
  // connection ends.
  asio::awaitable<void> run(std::string sessionID);

  // Queues one text message; flush() (or the end of the current read) sends it.
  void send(std::string_view text);
  void flush();
  bool isOpen() const { return open_; }
  void close();

  // Called with every text message of the client, on the event loop.
  std::function<void(std::string_view)> onMessage;

 private:
  void dispatch(const Frame& frame);

  tcp::socket socket_;
  FrameReader reader_;
  std::string fragments_;  // a message that arrives in several frames
  std::string queued_;     // frames waiting for the next write
  std::string writing_;    // frames of the write under way
  bool writeBusy_ = false;
  bool open_ = true;
};

}  // namespace bench
