#pragma once
// One UDP socket shared by QUIC, STUN and punch probes. The socket runs one
// receive loop that reads datagrams in batches (recvmmsg, plus GRO where the
// kernel offers it) and hands each to the QUIC handler or, for STUN messages
// and punch probes, to the foreign handler. Anyone may send from it at any
// time. QUIC's bulk sends go out with UDP GSO, falling back to one datagram
// per packet when the kernel refuses segmentation offload.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "direct/stun.hpp"

namespace halvern {

namespace asio = boost::asio;
using UdpEndpoint = asio::ip::udp::endpoint;

// The receive and send buffer sizes the socket asks for: enough for a few
// GSO bursts in flight on loopback. The kernel grants at most
// net.core.rmem_max and wmem_max.
inline constexpr int kDirectSocketBufferBytes = 4 << 20;

enum class DatagramKind { Quic, Stun, PunchProbe };

// STUN is recognised by its magic cookie at bytes 4 to 7, probes (plain and
// authenticated) by their fixed text; everything else is taken for QUIC (whose first byte cannot
// tell, since QUIC greases its fixed bit).
DatagramKind classifyDatagram(std::span<const uint8_t> datagram);

// How many datagrams of this size one GSO send may carry.
size_t maxGsoSegments(size_t segmentSize);

inline constexpr uint32_t kStunMagicCookie = kSTUNMagicCookie;

class DatagramSocket : public std::enable_shared_from_this<DatagramSocket> {
 public:
  using Handler = std::function<void(const UdpEndpoint& from, std::span<const uint8_t> datagram)>;

  struct SendResult {
    size_t bytes = 0;              // bytes handed to the kernel
    boost::system::error_code ec;  // would_block when the send buffer is full
  };

  // Opens and binds a socket ("0.0.0.0:0" style addresses give a system port).
  static Result<std::shared_ptr<DatagramSocket>> open(asio::any_io_executor executor, const UdpEndpoint& local);
  static std::shared_ptr<DatagramSocket> adopt(asio::ip::udp::socket socket);

  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  // STUN messages and punch probes; without a handler they are dropped.
  void setForeignHandler(Handler handler) { foreignHandler_ = std::move(handler); }
  // Everything else. `afterBatch` runs once after each batch of datagrams.
  void setQuicHandler(Handler handler, std::function<void()> afterBatch = {});

  // Starts the receive loop (idempotent). It ends when the socket closes.
  void start();
  void close();
  bool isOpen() const { return socket_.is_open(); }

  // Sends one datagram now, without waiting; best effort like any UDP send.
  boost::system::error_code sendTo(const UdpEndpoint& to, std::span<const uint8_t> datagram);
  // The same, crossing at most `hops` routers (IPv4 TTL).
  boost::system::error_code sendToWithin(const UdpEndpoint& to, std::span<const uint8_t> datagram, int hops);

  // Sends `data` as datagrams of `segmentSize` bytes (the last may be
  // shorter), with as few system calls as the kernel allows. Stops at the
  // first datagram the kernel does not take.
  SendResult sendSegments(const UdpEndpoint& to, std::span<const uint8_t> data, size_t segmentSize);
  // Completes when the socket can take more datagrams (or with the error
  // that ended the wait, such as the socket closing).
  asio::awaitable<boost::system::error_code> waitWritable();

  UdpEndpoint localEndpoint() const;
  asio::any_io_executor executor() { return socket_.get_executor(); }
  bool gsoEnabled() const { return gso_; }
  bool groEnabled() const { return gro_; }

 private:
  explicit DatagramSocket(asio::ip::udp::socket socket);
  asio::awaitable<void> receiveLoop();
  void drainReadable();
  void dispatch(const UdpEndpoint& from, std::span<const uint8_t> datagram);
  SendResult sendEach(const UdpEndpoint& to, std::span<const uint8_t> data, size_t segmentSize);

  asio::ip::udp::socket socket_;
  Handler foreignHandler_;
  Handler quicHandler_;
  std::function<void()> afterBatch_;
  bool started_ = false;
  bool gso_ = true;
  bool gro_ = false;

  // Receive batch: kBatch buffers, each large enough for a GRO super-datagram.
  static constexpr size_t kBatch = 16;
  static constexpr size_t kBufferSize = 65536;
  std::vector<uint8_t> buffers_;
};

}  // namespace halvern
