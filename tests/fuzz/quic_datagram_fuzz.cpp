// Feeds arbitrary datagrams to a listening QUIC endpoint over loopback. The
// input is split into datagrams by 2-byte big-endian length prefixes.
// Long-header datagrams are padded with zeros to 1200 bytes, as clients pad
// their Initials: a shorter one is refused before any connection exists, so
// without the padding short inputs never reach connection set-up, the packet
// decoder or the handshake time-out.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "direct/datagram_socket.hpp"
#include "direct/direct_tls.hpp"
#include "direct/quic_endpoint.hpp"

namespace {

using namespace halvern;
namespace asio = boost::asio;

constexpr size_t kMinInitialSize = 1200;

struct Harness {
  asio::io_context io;
  std::shared_ptr<DatagramSocket> serverSocket;
  std::shared_ptr<DatagramSocket> sender;
  std::shared_ptr<QuicEndpoint> server;
  UdpEndpoint target;

  Harness() {
    auto tls = generateQUICServerTLS();
    serverSocket = *DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    sender = *DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    server = QuicEndpoint::create(serverSocket);
    QuicSettings settings;
    settings.handshakeTimeout = std::chrono::milliseconds(50);
    server->listen(tls->tls, settings);
    target = UdpEndpoint(asio::ip::address_v4::loopback(), serverSocket->localEndpoint().port());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  std::vector<uint8_t> datagram;
  while (size >= 2) {
    size_t length = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    datagram.assign(data + 2, data + 2 + length);
    if (!datagram.empty() && (datagram[0] & 0x80) && datagram.size() < kMinInitialSize) {
      datagram.resize(kMinInitialSize, 0);
    }
    harness.sender->sendTo(harness.target, datagram);
    data += 2 + length;
    size -= 2 + length;
  }
  harness.io.run_for(std::chrono::milliseconds(2));
  return 0;
}
