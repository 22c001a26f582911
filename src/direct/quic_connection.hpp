#pragma once
// One QUIC connection (either role) on an endpoint's socket. It owns the
// ngtcp2 connection and its TLS session, one timer and one coroutine that
// writes packets (paced, in GSO batches) and handles expiry. Packets arrive
// from the endpoint's receive loop. All of it runs on the event loop thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/wakeup.hpp"
#include "direct/datagram_socket.hpp"
#include "direct/quic_settings.hpp"
#include "direct/quic_tls.hpp"

struct ngtcp2_conn;
struct ngtcp2_cid;
struct ngtcp2_crypto_conn_ref;
struct ngtcp2_connection_close_error;
struct ngtcp2_path;
struct ngtcp2_pkt_hd;
struct ngtcp2_pkt_info;
struct ngtcp2_vec;

namespace halvern {

class QuicEndpoint;
class QuicStream;

class QuicConnection : public std::enable_shared_from_this<QuicConnection>, public QuicTlsObserver {
 public:
  ~QuicConnection() override;
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Opens a bidirectional stream, waiting while the peer allows no more.
  boost::asio::awaitable<Result<std::shared_ptr<QuicStream>>> openStream();
  // Waits for the peer to open a bidirectional stream.
  boost::asio::awaitable<Result<std::shared_ptr<QuicStream>>> acceptStream();

  // Closes with an application error code and reason for the peer. What was
  // written to the streams is delivered first: the close goes out once all of
  // it is acknowledged, the drain time limit passes or the peer closes.
  // Later calls change nothing.
  void close(uint64_t code, std::string_view reason);
  // Waits until the connection is gone (closed and forgotten by the endpoint).
  boost::asio::awaitable<void> waitClosed();
  bool isClosed() const { return state_ >= State::Closing; }
  // Why the connection ended (a QuicCloseError or a TLS check's error);
  // empty while it is open.
  Error closeError() const { return closeError_; }

  bool handshakeCompleted() const { return handshakeCompleted_; }
  std::string alpn() const;
  const UdpEndpoint& remoteEndpoint() const { return remote_; }
  const UdpEndpoint& localEndpoint() const { return local_; }
  bool isServer() const { return server_; }
  // RFC 8446 exporter of the connection's TLS session.
  Result<std::string> exportKeyingMaterial(std::string_view label, std::string_view context, size_t length) const;

  // When the last packet came from the peer (the handshake's start before any).
  std::chrono::steady_clock::time_point lastReceived() const { return lastReceived_; }
  // How long ack-eliciting packets have been outstanding with nothing heard
  // from the peer: zero while nothing is outstanding or the peer was heard
  // since the oldest outstanding packet went out.
  std::chrono::steady_clock::duration unansweredFor() const;
  // Uses the busy keep-alive for `span` from now, so that a silent path is
  // tried again within that interval (after a new way through a NAT was opened).
  void keepAliveQuickly(std::chrono::steady_clock::duration span);

  // A client's connection moves to `socket`, toward `remote` (where the
  // peer's NAT now forwards from): it sends on the new path at once while
  // ngtcp2 validates it, the old one being taken for dead. Reads from
  // `socket` go to the connection from now on, and the connection closes it
  // when it is gone. Uses one of the peer's spare connection IDs.
  Error migrate(std::shared_ptr<DatagramSocket> socket, const UdpEndpoint& remote);

  // Counters for tests and benchmarks.
  struct Stats {
    uint64_t packetsSent = 0;
    uint64_t sendCalls = 0;
    uint64_t packetsReceived = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  friend class QuicEndpoint;
  friend class QuicStream;
  friend struct QuicCallbacks;

  enum class State { Handshaking, Open, Closing, Draining, Gone };

  QuicConnection(const std::shared_ptr<QuicEndpoint>& endpoint, bool server, const UdpEndpoint& remote,
                 const QuicSettings& settings);
  static Result<std::shared_ptr<QuicConnection>> newClient(const std::shared_ptr<QuicEndpoint>& endpoint,
                                                           const UdpEndpoint& remote, const QuicClientTLS& tls,
                                                           const QuicSettings& settings);
  // `hd` is the client's first Initial, as ngtcp2_accept read it;
  // `retriedFrom` the original destination ID its valid Retry token carried,
  // or null when it came without one.
  static Result<std::shared_ptr<QuicConnection>> newServer(const std::shared_ptr<QuicEndpoint>& endpoint,
                                                           const UdpEndpoint& remote, const QuicServerTLS& tls,
                                                           const QuicSettings& settings, const ngtcp2_pkt_hd& hd,
                                                           const ngtcp2_cid* retriedFrom);

  // From the endpoint.
  void start();
  void onDatagram(const UdpEndpoint& from, std::span<const uint8_t> datagram);
  // A datagram that reached the socket bound at `local`.
  void onDatagramAt(const UdpEndpoint& local, const UdpEndpoint& from, std::span<const uint8_t> datagram);
  void abort(Error error);  // ends at once without telling the peer

  // From streams.
  void wake();
  void streamCredit(int64_t id, size_t bytes);
  void shutdownStream(int64_t id, uint64_t code);

  // ngtcp2 callbacks.
  static ngtcp2_conn* connOf(ngtcp2_crypto_conn_ref* ref);
  int onHandshakeCompleted();
  int onStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t length);
  int onStreamOpen(int64_t id);
  int onAcked(int64_t id, uint64_t length);
  int onStreamClose(int64_t id);
  int onStreamReset(int64_t id, uint64_t code);
  int onStopSending(int64_t id);
  int onExtendStreamData(int64_t id);
  int onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t length);
  int onRemoveConnectionId(const ngtcp2_cid* cid);
  bool checkPeerCertificates(const std::vector<std::string>& certificates) override;

  // The largest datagram to write now.
  size_t datagramLimit() const;
  // PINGs on a quiet connection while it has a stream.
  void updateKeepAlive();
  // Notes when packets became outstanding.
  void noteInFlight();

  boost::asio::awaitable<void> run();
  // Writes packets as far as the send quantum allows and sends them in GSO
  // batches.
  boost::asio::awaitable<void> writePackets();
  // Writes one packet at `out` carrying what the next stream offers (or
  // control frames alone) and tells the stream what the stack took. Returns
  // the packet's size, 0 when nothing is left, NGTCP2_ERR_WRITE_MORE to go on
  // (also after a stream found itself blocked or shut), or another error.
  std::ptrdiff_t writeStreamPacket(ngtcp2_path* path, ngtcp2_pkt_info* pi, uint8_t* out, size_t size, uint64_t ts,
                                   ngtcp2_vec* vecs);
  // A socket and the address its packets go to.
  struct SendPath {
    std::shared_ptr<DatagramSocket> socket;
    UdpEndpoint remote;
    bool operator==(const SendPath&) const = default;
  };
  SendPath sendPathOf(const ngtcp2_path& path) const;
  boost::asio::awaitable<void> sendBuffer(SendPath to, std::span<const uint8_t> data, size_t segmentSize);
  QuicStream* nextStreamToSend();
  void handleExpiry();
  void failWith(int liberr);
  void sendClose();
  void writeConnectionClose(const ngtcp2_connection_close_error& ccerr);
  void enterClosed(State state, Error error);
  bool allStreamsDrained() const;
  std::shared_ptr<QuicStream> streamFor(int64_t id);

  std::weak_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<DatagramSocket> socket_;
  bool server_;
  UdpEndpoint remote_;
  UdpEndpoint local_;
  // The endpoint's socket, where the connection started, and the sockets it
  // moved to since (which it closes when it is gone).
  std::shared_ptr<DatagramSocket> endpointSocket_;
  UdpEndpoint endpointLocal_;
  struct Adopted {
    std::shared_ptr<DatagramSocket> socket;
    UdpEndpoint local;
  };
  std::vector<Adopted> adoptedSockets_;
  // The socket bound at `local` (the current one when none is).
  const std::shared_ptr<DatagramSocket>& socketAt(const UdpEndpoint& local) const;
  QuicSettings settings_;
  QuicClientTLS clientTLS_;
  std::shared_ptr<gnutls_certificate_credentials_st> clientCredentials_;
  ngtcp2_conn* conn_ = nullptr;
  GnutlsSession session_ = nullptr;
  std::unique_ptr<ngtcp2_crypto_conn_ref> connRef_;
  std::vector<std::string> registeredCids_;

  State state_ = State::Handshaking;
  bool handshakeCompleted_ = false;
  bool handshakeConfirmed_ = false;  // no Initial or Handshake packet goes out any more
  Error closeError_;
  Error tlsError_;  // from our own certificate check

  bool closeRequested_ = false;
  uint64_t closeCode_ = 0;
  std::string closeReason_;
  std::chrono::steady_clock::time_point drainDeadline_;
  std::chrono::steady_clock::time_point goneDeadline_;
  std::vector<uint8_t> closePacket_;
  int closePacketResends_ = 0;

  boost::asio::steady_timer timer_;
  bool wakePending_ = false;
  bool quantumUsed_ = false;  // the last write pass stopped at the pacing quantum
  bool alpnMissing_ = false;
  bool waiting_ = false;
  Wakeup stateChanged_;  // handshake done, stream accepted/openable, closed

  std::map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::deque<std::shared_ptr<QuicStream>> incoming_;
  int64_t lastSendStream_ = -1;
  std::vector<uint8_t> sendBuffer_;
  Stats stats_;
  std::chrono::steady_clock::time_point lastReceived_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point inFlightSince_{};
  bool inFlight_ = false;
  std::chrono::steady_clock::time_point busyUntil_{};  // the busy keep-alive applies until then
  bool busyKeepAlive_ = false;
};

// Stream data keeps the busy keep-alive on for this long after it.
inline constexpr std::chrono::seconds kBusyKeepAliveSpan{2};

}  // namespace halvern
