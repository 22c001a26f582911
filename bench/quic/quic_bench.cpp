// Bulk transfer over one QUIC stream of the direct transport, or over plain
// TCP for comparison. Two processes on loopback:
//   quic_bench serve-quic PORT           prints "pin <pin>", serves one connection
//   quic_bench client-quic PORT PIN BYTES
//   quic_bench serve-tcp PORT            serves one connection
//   quic_bench client-tcp PORT BYTES
// The client sends BYTES, the server reads them all and sends BYTES back.
// Each process prints one line: role, upload and download MB/s (client),
// and its own CPU seconds (user + system).
#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "direct/datagram_socket.hpp"
#include "direct/direct_tls.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_stream.hpp"

namespace asio = boost::asio;
using namespace halvern;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// Upper limit of one write and size of the receive buffer. A transfer of 600000 bytes goes out as
// 262144, 262144 and 75712.
constexpr size_t kChunk = 256 * 1024;

// Adds user and system time of the whole process, all threads included, counted from its start.
// Callers take one reading before and one after the work and print the difference.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A megabyte here is 1e6 bytes: 500000000 bytes in 2 s give 250.
double mbPerSecond(uint64_t bytes, Clock::duration elapsed) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

void die(const std::string& text) {
  std::fprintf(stderr, "quic_bench: %s\n", text.c_str());
  std::exit(1);
}

// Stream-like adapters so one transfer routine serves QUIC and TCP.
struct QuicIo {
  std::shared_ptr<QuicStream> stream;
  asio::awaitable<size_t> read(std::span<uint8_t> buffer) {
    auto n = co_await stream->readSome(buffer);
    if (!n) die("read: " + n.error().message());
    co_return *n;
  }
  asio::awaitable<void> write(std::span<const uint8_t> data) {
    if (Error e = co_await stream->write(data)) die("write: " + e.message());
  }
  void closeSend() { stream->closeSend(); }
};

struct TcpIo {
  asio::ip::tcp::socket& socket;
  asio::awaitable<size_t> read(std::span<uint8_t> buffer) {
    boost::system::error_code ec;
    // The error goes to ec instead of being thrown, because the peer's half-close arrives as eof
    // and is the normal end of a transfer.
    size_t n = co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return 0;
    if (ec) die("read: " + ec.message());
    co_return n;
  }
  asio::awaitable<void> write(std::span<const uint8_t> data) {
    co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), asio::use_awaitable);
  }
  // Shuts only the sending direction; the client still has to read the reply on this socket.
  void closeSend() { socket.shutdown(asio::ip::tcp::socket::shutdown_send); }
};

// Sends total filler bytes and then ends the sending side. The peer's receiveBytes returns only on
// that end, so leaving out closeSend would make it wait on.
template <class Io>
asio::awaitable<void> sendBytes(Io& io, uint64_t total) {
  std::vector<uint8_t> buffer(kChunk, 0x5a);
  for (uint64_t sent = 0; sent < total;) {
    size_t n = size_t(std::min<uint64_t>(kChunk, total - sent));
    co_await io.write({buffer.data(), n});
    sent += n;
  }
  io.closeSend();
}

// Reads to the end; `first` is set when the first byte arrives.
template <class Io>
asio::awaitable<uint64_t> receiveBytes(Io& io, Clock::time_point* first = nullptr) {
  std::vector<uint8_t> buffer(kChunk);
  uint64_t total = 0;
  for (;;) {
    size_t n = co_await io.read(buffer);
    if (n == 0) co_return total;
    // Tested before total grows, so only the first non-empty read sets the time.
    if (total == 0 && first) *first = Clock::now();
    total += n;
  }
}

// Server: read the client's bytes (8-byte size header first), send as many back.
template <class Io>
asio::awaitable<void> serveTransfer(Io& io) {
  uint8_t header[8];
  size_t got = 0;
  while (got < sizeof header) {
    // The header may arrive in pieces. Asking for just the missing bytes, 5 after a first read of
    // 3, keeps payload out of it, so receiveBytes counts the payload alone.
    size_t n = co_await io.read({header + got, sizeof header - got});
    if (n == 0) die("short header");
    got += n;
  }
  uint64_t size = 0;
  // Both sides use the host's own byte order, which works because the two processes share one
  // machine.
  std::memcpy(&size, header, sizeof size);
  // The reply starts only after the client's half-close, so upload and download follow one another
  // and can be timed separately.
  uint64_t received = co_await receiveBytes(io);
  if (received != size) die("server received " + std::to_string(received));
  co_await sendBytes(io, size);
}

template <class Io>
asio::awaitable<void> runClient(Io& io, uint64_t size, const char* label) {
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  co_await io.write({reinterpret_cast<const uint8_t*>(&size), sizeof size});
  Clock::time_point firstBack;
  uint64_t back = 0;
  // Both directions run at once and the wait ends when both are done. The lambda object has to
  // outlive its coroutine, which reads the captures through it; as a temporary it lasts to the end
  // of this co_await expression.
  co_await (sendBytes(io, size) && [&]() -> asio::awaitable<void> { back = co_await receiveBytes(io, &firstBack); }());
  auto end = Clock::now();
  if (back != size) die("client received " + std::to_string(back));
  // Upload time runs from start to the first byte back, download time from there to the end. With
  // 100000000 bytes, a first byte at 0.5 s and an end at 0.9 s, the rates are 200.0 and 250.0.
  std::printf("%s client up_MBps=%.1f down_MBps=%.1f cpu_s=%.2f\n", label, mbPerSecond(size, firstBack - start),
              mbPerSecond(size, end - firstBack), cpuSeconds() - cpu0);
}

asio::awaitable<void> serveQuic(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto tls = generateQUICServerTLS();
  if (!tls) die(tls.error().message());
  auto socket = DatagramSocket::open(executor, UdpEndpoint(asio::ip::address_v4::loopback(), port));
  if (!socket) die(socket.error().message());
  auto endpoint = QuicEndpoint::create(*socket);
  endpoint->listen(tls->tls);
  std::printf("pin %s\n", tls->pin.c_str());
  // Stdout to a pipe is buffered, so without the flush a script waiting for the pin would not see
  // it while the server waits in accept.
  std::fflush(stdout);
  auto connection = co_await endpoint->accept();
  if (!connection) die(connection.error().message());
  double cpu0 = cpuSeconds();
  auto stream = co_await (*connection)->acceptStream();
  if (!stream) die(stream.error().message());
  QuicIo io{*stream};
  co_await serveTransfer(io);
  // The client closes the connection once it has read the whole reply. Waiting for that keeps the
  // endpoint running until then.
  co_await (*connection)->waitClosed();
  std::printf("quic server cpu_s=%.2f gso=%d gro=%d packets_sent=%llu send_calls=%llu\n", cpuSeconds() - cpu0,
              int((*socket)->gsoEnabled()), int((*socket)->groEnabled()),
              (unsigned long long)(*connection)->stats().packetsSent,
              (unsigned long long)(*connection)->stats().sendCalls);
  co_await endpoint->shutdown();
  (*socket)->close();
}

// The pin is taken by value because the coroutine first runs inside io.run(), after main's
// temporary string is gone.
asio::awaitable<void> clientQuic(uint16_t port, std::string pin, uint64_t size) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = DatagramSocket::open(executor, UdpEndpoint(asio::ip::address_v4::loopback(), 0));
  if (!socket) die(socket.error().message());
  auto endpoint = QuicEndpoint::create(*socket);
  auto tls = pinnedDirectTLS(pin);
  if (!tls) die(tls.error().message());
  auto connection = co_await endpoint->dial(UdpEndpoint(asio::ip::address_v4::loopback(), port), *tls);
  if (!connection) die(connection.error().message());
  auto stream = co_await (*connection)->openStream();
  if (!stream) die(stream.error().message());
  QuicIo io{*stream};
  co_await runClient(io, size, "quic");
  (*connection)->close(0, "");
  co_await endpoint->shutdown();
  (*socket)->close();
}

asio::awaitable<void> serveTcp(uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  // The constructor binds and listens, so a client started on seeing "ready" finds the port open.
  asio::ip::tcp::acceptor acceptor(executor, {asio::ip::address_v4::loopback(), port});
  std::printf("ready\n");
  std::fflush(stdout);
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  double cpu0 = cpuSeconds();
  TcpIo io{socket};
  co_await serveTransfer(io);
  std::printf("tcp server cpu_s=%.2f\n", cpuSeconds() - cpu0);
}

asio::awaitable<void> clientTcp(uint16_t port, uint64_t size) {
  auto executor = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(executor);
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  TcpIo io{socket};
  co_await runClient(io, size, "tcp");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: quic_bench serve-quic|client-quic|serve-tcp|client-tcp PORT [PIN] [BYTES]");
  std::string mode = argv[1];
  auto port = uint16_t(std::stoi(argv[2]));
  asio::io_context io;
  // co_spawn passes an exception that escaped the coroutine to this handler. Rethrown, it leaves
  // io.run() and, as main has no catch, ends the process.
  auto done = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  if (mode == "serve-quic") {
    asio::co_spawn(io, serveQuic(port), done);
  } else if (mode == "client-quic" && argc == 5) {
    asio::co_spawn(io, clientQuic(port, argv[3], std::stoull(argv[4])), done);
  } else if (mode == "serve-tcp") {
    asio::co_spawn(io, serveTcp(port), done);
  } else if (mode == "client-tcp" && argc == 4) {
    asio::co_spawn(io, clientTcp(port, std::stoull(argv[3])), done);
  } else {
    die("bad arguments");
  }
  io.run();
  std::fflush(stdout);
  return 0;
}
