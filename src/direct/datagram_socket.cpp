/*
 * Moves datagrams between one UDP socket and its handlers, batching system calls in both
 * directions. On receive, a coroutine waits until the socket is readable, then drainReadable()
 * reads batches, cuts merged datagrams apart and lets dispatch() choose the handler by content.
 * Handlers run inside that loop on views into its reused buffers, so they must copy what they want
 * to keep. On send, sendSegments() gives the kernel large buffers to split, and turns to
 * sendEach() for good once the kernel refuses.
 */
#include "direct/datagram_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "direct/packet_conn.hpp"
#include "direct/punch_probe.hpp"

namespace halvern {

namespace {

// The kernel accepts at most 64 segments in one GSO send.
constexpr size_t kMaxGsoSegments = 64;
// ...and one GSO send is one IP datagram before segmentation: under 64 KiB.
constexpr size_t kMaxGsoBytes = 65000;

// An address longer than the endpoint can hold leaves it default-constructed instead of
// overrunning it.
UdpEndpoint endpointFrom(const sockaddr_storage& storage, socklen_t length) {
  UdpEndpoint endpoint;
  if (length <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &storage, length);
    endpoint.resize(length);
  }
  return endpoint;
}

}  // namespace

// Size 1200 gives 65000 / 1200 = 54 segments, and size 1000 gives 65, cut to 64. The inner max
// avoids dividing by zero; the outer one returns 1 for sizes above 65000, so a sender can still
// advance.
size_t maxGsoSegments(size_t segmentSize) {
  return std::max<size_t>(1, std::min(kMaxGsoSegments, kMaxGsoBytes / std::max<size_t>(1, segmentSize)));
}

DatagramKind classifyDatagram(std::span<const uint8_t> d) {
  if (isPunchProbe(d) || isAuthenticatedPunchProbe(d)) return DatagramKind::PunchProbe;
  // A STUN header is 20 bytes, so anything shorter cannot be STUN and counts as QUIC. The cookie
  // is in network order, with d[4] the highest byte.
  if (d.size() >= 20) {
    uint32_t cookie = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | uint32_t(d[7]);
    if (cookie == kStunMagicCookie) return DatagramKind::Stun;
  }
  return DatagramKind::Quic;
}

Result<std::shared_ptr<DatagramSocket>> DatagramSocket::open(asio::any_io_executor executor, const UdpEndpoint& local) {
  asio::ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  // Bound only if the open succeeded, so the message reports the first error.
  if (!ec) socket.bind(local, ec);
  if (ec)
    return makeError("listen udp " + local.address().to_string() + ":" + std::to_string(local.port()) + ": " +
                     ec.message());
  return adopt(std::move(socket));
}

// The constructor is private, which rules out make_shared. Shared ownership is required, because
// start() calls shared_from_this().
std::shared_ptr<DatagramSocket> DatagramSocket::adopt(asio::ip::udp::socket socket) {
  return std::shared_ptr<DatagramSocket>(new DatagramSocket(std::move(socket)));
}

DatagramSocket::DatagramSocket(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // Makes sendTo() report would_block when the send buffer is full, where a blocking socket would
  // hold up the event loop.
  socket_.non_blocking(true, ec);
  int fd = socket_.native_handle();
  int size = kDirectSocketBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;
  // A refusal is only recorded: without GRO each message carries one datagram, which
  // drainReadable() handles by the same path.
  gro_ = ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

DatagramSocket::~DatagramSocket() = default;

void DatagramSocket::setQuicHandler(Handler handler, std::function<void()> afterBatch) {
  quicHandler_ = std::move(handler);
  afterBatch_ = std::move(afterBatch);
}

void DatagramSocket::start() {
  if (started_) return;
  // Set before the spawn, so a second call cannot start another loop over the same buffers, 16 *
  // 65536 bytes or 1 MiB in all.
  started_ = true;
  buffers_.resize(kBatch * kBufferSize);
  // The running loop owns a reference to the socket object, so dropping the other references does
  // not end it; close() does.
  asio::co_spawn(
      socket_.get_executor(), [self = shared_from_this()] { return self->receiveLoop(); }, asio::detached);
}

void DatagramSocket::close() {
  boost::system::error_code ec;
  // Closing also cancels the pending wait, upon which receiveLoop() returns and gives up its
  // reference.
  socket_.close(ec);
}

UdpEndpoint DatagramSocket::localEndpoint() const {
  boost::system::error_code ec;
  return socket_.local_endpoint(ec);
}

asio::awaitable<void> DatagramSocket::receiveLoop() {
  while (socket_.is_open()) {
    boost::system::error_code ec;
    // Waits for readiness without reading anything, as the reading is done by recvmmsg in
    // drainReadable().
    co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !socket_.is_open()) co_return;
    drainReadable();
  }
}

// Reads batches until the socket is empty, so one wake-up serves a burst.
void DatagramSocket::drainReadable() {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> iovs{};
  std::array<sockaddr_storage, kBatch> addresses{};
  // Room for one int of control data per message, the segment size that GRO reports.
  constexpr size_t kControlSize = CMSG_SPACE(sizeof(int));
  alignas(cmsghdr) std::array<std::array<uint8_t, kControlSize>, kBatch> controls{};
  // Bounded so one busy socket cannot starve the rest of the event loop.
  for (int round = 0; round < 64 && socket_.is_open(); ++round) {
    // The headers are rebuilt each round because recvmmsg overwrites the name and control lengths
    // with those it received; reusing them could leave too little room for the next message.
    for (size_t i = 0; i < kBatch; ++i) {
      iovs[i] = {buffers_.data() + i * kBufferSize, kBufferSize};
      messages[i].msg_hdr = {};
      messages[i].msg_hdr.msg_name = &addresses[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      messages[i].msg_hdr.msg_iov = &iovs[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_control = controls[i].data();
      messages[i].msg_hdr.msg_controllen = kControlSize;
    }
    int n = ::recvmmsg(socket_.native_handle(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      // An interrupted call uses up a round and is tried again. An empty queue or another error
      // returns to the wait in receiveLoop().
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      auto& header = messages[i].msg_hdr;
      size_t length = messages[i].msg_len;
      size_t segment = length;
      for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
          int gso = 0;
          std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
          // Without this report the whole message is one datagram. Zero is refused because the
          // loop below steps by `segment` and would not advance.
          if (gso > 0) segment = size_t(gso);
        }
      }
      UdpEndpoint from = endpointFrom(addresses[i], header.msg_namelen);
      const uint8_t* data = buffers_.data() + size_t(i) * kBufferSize;
      // A message of 3000 bytes with segment 1200 is dispatched as 1200, 1200 and 600. An empty
      // datagram makes no pass and reaches no handler.
      for (size_t offset = 0; offset < length; offset += segment) {
        dispatch(from, {data + offset, std::min(segment, length - offset)});
      }
    }
    if (afterBatch_) afterBatch_();
    // A batch that is not full means the queue had run dry, which saves a call that would find
    // nothing.
    if (size_t(n) < kBatch) break;
  }
}

void DatagramSocket::dispatch(const UdpEndpoint& from, std::span<const uint8_t> datagram) {
  if (classifyDatagram(datagram) == DatagramKind::Quic) {
    if (quicHandler_) quicHandler_(from, datagram);
  } else if (foreignHandler_) {
    foreignHandler_(from, datagram);
  }
}

boost::system::error_code DatagramSocket::sendTo(const UdpEndpoint& to, std::span<const uint8_t> datagram) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
  return ec;
}

boost::system::error_code DatagramSocket::sendToWithin(const UdpEndpoint& to, std::span<const uint8_t> datagram,
                                                       int hops) {
  return sendToWithTTL(socket_, to, datagram, hops);
}

// `bytes` counts from the start of `data`, so a caller can resume there after would_block. For
// 100000 bytes in segments of 1200, the first send carries 54 * 1200 = 64800 and the second the
// other 35200, whose last datagram has 400. `segmentSize` must be above zero.
DatagramSocket::SendResult DatagramSocket::sendSegments(const UdpEndpoint& to, std::span<const uint8_t> data,
                                                        size_t segmentSize) {
  if (!gso_ || data.size() <= segmentSize) return sendEach(to, data, segmentSize);
  SendResult result;
  while (result.bytes < data.size()) {
    size_t chunk = std::min(data.size() - result.bytes, segmentSize * maxGsoSegments(segmentSize));
    iovec iov{const_cast<uint8_t*>(data.data() + result.bytes), chunk};
    msghdr header{};
    header.msg_name = const_cast<sockaddr*>(to.data());
    header.msg_namelen = to.size();
    header.msg_iov = &iov;
    header.msg_iovlen = 1;
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
    // A chunk of one segment goes out as a plain datagram, with no segmentation request.
    if (chunk > segmentSize) {
      header.msg_control = control;
      header.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&header);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      // The cast loses nothing: a chunk exceeds one segment only when at least two fit in 65000
      // bytes, so the size is at most 32500.
      uint16_t size = uint16_t(segmentSize);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    ssize_t n = ::sendmsg(socket_.native_handle(), &header, MSG_DONTWAIT);
    if (n >= 0) {
      // A UDP send is taken whole or not at all, so success covers the full chunk.
      result.bytes += chunk;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    // ENOBUFS is reported like a full send buffer, so callers have one case for "try later".
    if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
      result.ec = asio::error::would_block;
      return result;
    }
    if (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP) {
      // The device or kernel cannot segment: send packet by packet from now on.
      gso_ = false;
      // Resumes after the chunks already accepted, so none is sent twice, and adds the two counts
      // together.
      auto rest = sendEach(to, data.subspan(result.bytes), segmentSize);
      result.bytes += rest.bytes;
      result.ec = rest.ec;
      return result;
    }
    result.ec = boost::system::error_code(err, boost::system::system_category());
    return result;
  }
  return result;
}

DatagramSocket::SendResult DatagramSocket::sendEach(const UdpEndpoint& to, std::span<const uint8_t> data,
                                                    size_t segmentSize) {
  SendResult result;
  std::array<mmsghdr, kMaxGsoSegments> messages{};
  std::array<iovec, kMaxGsoSegments> iovs{};
  while (result.bytes < data.size()) {
    size_t count = 0;
    // Fills up to 64 messages per call: 100000 bytes at 1200 make 84 datagrams, sent as 64 and
    // then 20 if the kernel takes them all.
    for (size_t offset = result.bytes; offset < data.size() && count < kMaxGsoSegments; offset += segmentSize) {
      iovs[count] = {const_cast<uint8_t*>(data.data() + offset), std::min(segmentSize, data.size() - offset)};
      messages[count].msg_hdr = {};
      messages[count].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
      messages[count].msg_hdr.msg_namelen = to.size();
      messages[count].msg_hdr.msg_iov = &iovs[count];
      messages[count].msg_hdr.msg_iovlen = 1;
      ++count;
    }
    int n = ::sendmmsg(socket_.native_handle(), messages.data(), unsigned(count), MSG_DONTWAIT);
    // sendmmsg fails outright only when the first message does; after that it returns how many
    // were taken.
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        result.ec = asio::error::would_block;
      } else {
        result.ec = boost::system::error_code(err, boost::system::system_category());
      }
      return result;
    }
    for (int i = 0; i < n; ++i) result.bytes += iovs[size_t(i)].iov_len;
    // A short count comes without the reason, so it is reported as would_block. An error that
    // lasts shows its own code when the caller tries the rest.
    if (size_t(n) < count) {
      result.ec = asio::error::would_block;
      return result;
    }
  }
  return result;
}

asio::awaitable<boost::system::error_code> DatagramSocket::waitWritable() {
  boost::system::error_code ec;
  co_await socket_.async_wait(asio::ip::udp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace halvern
