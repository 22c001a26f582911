/*
 * Drives one QUIC connection on top of ngtcp2 and GnuTLS. Datagrams enter through onDatagramAt,
 * ngtcp2 decodes them and calls back into the on... members, and wake then gets the run coroutine
 * to write what is due. That coroutine writes the ordinary packets, serves the timers and does the
 * final clean-up, while other methods mostly change state and wake it. State moves forward from
 * Handshaking over Open to Closing or Draining and then Gone, and the comparisons with < and >
 * depend on that order. No locks are taken, so the calls belong on the socket's executor.
 */
#include "direct/quic_connection.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "direct/candidate_gather.hpp"
#include "direct/quic_endpoint.hpp"
#include "direct/quic_errors.hpp"
#include "direct/quic_library.hpp"
#include "direct/quic_stream.hpp"

namespace halvern {

namespace {

using Clock = std::chrono::steady_clock;

// ngtcp2 counts time in nanoseconds and compares the stamps it is given, so they must all come
// from this one monotonic clock.
ngtcp2_tstamp timestamp(Clock::time_point t = Clock::now()) {
  return ngtcp2_tstamp(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Clock::time_point timePoint(ngtcp2_tstamp ts) {
  // UINT64_MAX is ngtcp2's way to say that no timer is set. Converted like an ordinary stamp it
  // would become -1 ns, a time long past, and run would spin instead of sleeping.
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// An address of a path ngtcp2 wrote a packet for.
UdpEndpoint endpointOf(const ngtcp2_addr& addr) {
  UdpEndpoint endpoint;
  // An empty or oversized address yields a default endpoint with port 0, which sendPathOf takes as
  // a sign to use the current peer address.
  if (addr.addrlen == 0 || addr.addrlen > endpoint.capacity()) return endpoint;
  std::memcpy(endpoint.data(), addr.addr, addr.addrlen);
  endpoint.resize(addr.addrlen);
  return endpoint;
}

ngtcp2_path pathOf(const UdpEndpoint& local, const UdpEndpoint& remote) {
  // The path borrows the storage of both endpoints, so they must outlive its use. The casts drop
  // const because the ngtcp2 struct has non-const pointers.
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = ngtcp2_socklen(local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = ngtcp2_socklen(remote.size());
  return path;
}

void randomFill(uint8_t* dest, size_t length) { quic::gnutls_rnd(GNUTLS_RND_NONCE, dest, length); }

// The length must fit the 20-byte array of ngtcp2_cid. The random level is stronger than the nonce
// level used in randomFill.
void randomCid(ngtcp2_cid* cid, size_t length) {
  cid->datalen = length;
  quic::gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, length);
}

// The bytes may include zeros, so the length is passed explicitly.
std::string cidKey(const ngtcp2_cid& cid) { return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen); }

// The no_application_protocol TLS alert.
constexpr uint8_t kAlertNoApplicationProtocol = 120;
// A closing connection answers stray packets with its close packet, a few times.
constexpr int kMaxCloseResends = 8;
// Stream data handed to ngtcp2 per call, in at most this many pieces.
constexpr size_t kMaxVecs = 16;
// Loopback carries datagrams up to 64 KiB, so there (and towards this
// machine's own addresses, which route through it) packets are as large as
// four per GSO send allow (the kernel takes at most 64 KiB per send), once
// the handshake is confirmed and as far as the peer's max_udp_payload_size
// allows. Against the 1452 bytes path MTU discovery reaches elsewhere this
// cuts the work done per packet (ngtcp2 framing and loss bookkeeping, one
// AEAD and one header protection call, an acknowledgement every second
// packet) about elevenfold: on a 512 MiB transfer ngtcp2's share of the CPU
// fell from 15 % to 5 %.
constexpr size_t kLoopbackUdpPayload = 16200;

// How many connection IDs a peer may keep issued to us.
constexpr uint64_t kActiveConnectionIdLimit = 4;

}  // namespace

// Prepares the members that need no ngtcp2 or TLS object; newClient and newServer create conn_ and
// session_ afterwards. The endpoint's own socket and address are kept a second time because
// socket_ and local_ change when the connection migrates.
QuicConnection::QuicConnection(const std::shared_ptr<QuicEndpoint>& endpoint, bool server, const UdpEndpoint& remote,
                               const QuicSettings& settings)
    : endpoint_(endpoint),
      socket_(endpoint->socket()),
      server_(server),
      remote_(remote),
      local_(endpoint->socket()->localEndpoint()),
      settings_(settings),
      connRef_(std::make_unique<ngtcp2_crypto_conn_ref>()),
      timer_(endpoint->socket()->executor()),
      stateChanged_(endpoint->socket()->executor()) {
  connRef_->get_conn = &QuicConnection::connOf;
  // Stored as a QuicTlsObserver pointer, and connOf casts back through that same type. Going from
  // void* straight to QuicConnection could give a wrong address if the base does not sit at offset
  // zero.
  connRef_->user_data = static_cast<QuicTlsObserver*>(this);
  endpointSocket_ = socket_;
  endpointLocal_ = local_;
}

QuicConnection::~QuicConnection() {
  // Either pointer may be null when a factory gave up halfway. conn_ goes first because it refers
  // to session_ as its TLS handle.
  if (conn_) quic::ngtcp2_conn_del(conn_);
  if (session_) quic::gnutls_deinit(session_);
}

ngtcp2_conn* QuicConnection::connOf(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnection*>(static_cast<QuicTlsObserver*>(ref->user_data))->conn_;
}

namespace {

// Thin forwarding from ngtcp2's C callbacks to the connection's members.
template <class F>
int forward(void* user, F&& f) {
  // Here user is the plain QuicConnection pointer given to ngtcp2 at creation, unlike the observer
  // pointer in connRef_. The result goes back to ngtcp2, where a non-zero value makes the
  // surrounding call fail.
  return f(*static_cast<QuicConnection*>(user));
}

}  // namespace

// The callback table handed to ngtcp2 when a connection is created. Key handling and packet
// protection go to ngtcp2's own crypto helpers, and events go to the connection. The callbacks run
// inside ngtcp2 calls such as ngtcp2_conn_read_pkt, where packets must not be read or written
// again, so they record what happened and leave the writing to run.
struct QuicCallbacks {
  static ngtcp2_callbacks make(bool server) {
    ngtcp2_callbacks cb{};
    // A client starts the handshake and may be sent a Retry; a server derives its first keys when
    // the client's Initial arrives.
    if (server) {
      cb.recv_client_initial = quic::ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = quic::ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = quic::ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = quic::ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = quic::ngtcp2_crypto_encrypt_cb;
    cb.decrypt = quic::ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = quic::ngtcp2_crypto_hp_mask_cb;
    cb.update_key = quic::ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = quic::ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = quic::ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = quic::ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = quic::ngtcp2_crypto_version_negotiation_cb;
    cb.rand = [](uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { randomFill(dest, length); };
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      return forward(user, [](QuicConnection& c) { return c.onHandshakeCompleted(); });
    };
    // Reached on a client once the server confirms; it lets datagramLimit go beyond the handshake
    // size and permits migrate.
    cb.handshake_confirmed = [](ngtcp2_conn*, void* user) {
      return forward(user, [](QuicConnection& c) {
        c.handshakeConfirmed_ = true;
        return 0;
      });
    };
    cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t length,
                             void* user, void*) {
      return forward(user, [&](QuicConnection& c) { return c.onStreamData(id, flags, data, length); });
    };
    cb.stream_open = [](ngtcp2_conn*, int64_t id, void* user) {
      return forward(user, [&](QuicConnection& c) { return c.onStreamOpen(id); });
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t length, void* user, void*) {
      return forward(user, [&](QuicConnection& c) { return c.onAcked(id, length); });
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
      return forward(user, [&](QuicConnection& c) { return c.onStreamClose(id); });
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
      return forward(user, [&](QuicConnection& c) { return c.onStreamReset(id, code); });
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      return forward(user, [&](QuicConnection& c) { return c.onStopSending(id); });
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
      return forward(user, [&](QuicConnection& c) { return c.onExtendStreamData(id); });
    };
    // Resumes an openStream that is waiting because the peer's stream limit was reached.
    cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* user) {
      return forward(user, [](QuicConnection& c) {
        c.stateChanged_.notify();
        return 0;
      });
    };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
      return forward(user, [&](QuicConnection& c) { return c.onNewConnectionId(cid, token, length); });
    };
    cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
      return forward(user, [&](QuicConnection& c) { return c.onRemoveConnectionId(cid); });
    };
    return cb;
  }
};

namespace {

// A peer on this machine, at loopback or at one of its own interface
// addresses: either way the datagrams travel through the loopback device.
bool onThisHost(asio::ip::address address) {
  // An IPv4 peer seen through an IPv6 socket has a mapped address, which would match neither the
  // loopback test nor the list of IPv4 interface addresses.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_loopback()) return true;
  // An IPv6 peer other than loopback counts as remote, even at one of our own addresses; the
  // effect is smaller packets.
  if (!address.is_v4()) return false;
  auto own = hostInterfaceIPv4Addresses();
  return std::find(own.begin(), own.end(), address.to_string()) != own.end();
}

void applySettings(const QuicSettings& q, ngtcp2_settings& s, ngtcp2_transport_params& p, const UdpEndpoint& remote) {
  quic::ngtcp2_settings_default(&s);
  s.initial_ts = timestamp();
  // BBR paces by the measured delivery rate instead of halving its window
  // on loss. On loopback under CPU contention CUBIC took about a fifth more
  // CPU per GB and moved 20 to 40 % fewer bytes per second (bench/quic).
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  if (onThisHost(remote.address())) {
    // Lets ngtcp2 use the large size without probing the path for it first. Four packets of 16200
    // bytes make 64800, which still fits one GSO send.
    s.no_tx_udp_payload_size_shaping = 1;
    s.max_tx_udp_payload_size = kLoopbackUdpPayload;
  }
  // An acknowledgement every 8 packets instead of every 2: a quarter of the
  // acknowledgements to build, send, receive and process. Losses and
  // reordering are still acknowledged at once, and max_ack_delay bounds the
  // wait. On the 1500-byte veth path of bench/direct_run: 118 to 145 MB/s,
  // 7.1 to 5.9 CPU s/GB for both ends.
  s.ack_thresh = 8;
  // ngtcp2 durations are nanoseconds and count() goes in unconverted, so the settings must hold
  // nanoseconds as well.
  s.handshake_timeout = ngtcp2_duration(q.handshakeTimeout.count());
  // These two are ceilings up to which ngtcp2 may enlarge the receive windows; the starting sizes
  // are the initial_max values below.
  s.max_window = q.maxConnectionWindow;
  s.max_stream_window = q.maxStreamWindow;
  quic::ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = q.streamWindow;
  p.initial_max_stream_data_bidi_remote = q.streamWindow;
  // No credit and, below, no stream count for unidirectional streams: the connection works with
  // bidirectional ones.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = q.connectionWindow;
  p.initial_max_streams_bidi = q.maxStreamsBidi;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ngtcp2_duration(q.maxIdleTimeout.count());
  // Each move of a client to a new socket takes one of the peer's spare
  // connection IDs; the peer issues a new one for each retired.
  p.active_connection_id_limit = kActiveConnectionIdLimit;
}

}  // namespace

Result<std::shared_ptr<QuicConnection>> QuicConnection::newClient(const std::shared_ptr<QuicEndpoint>& endpoint,
                                                                  const UdpEndpoint& remote, const QuicClientTLS& tls,
                                                                  const QuicSettings& settings) {
  // Peers present self-signed certificates: without a check of our own any
  // server would be accepted.
  if (!tls.verifyPeer) return makeError("quic client has no certificate check");
  // From here on an early return drops c, and its destructor frees whatever was created so far.
  std::shared_ptr<QuicConnection> c(new QuicConnection(endpoint, false, remote, settings));
  // Kept because checkPeerCertificates needs the verifier later, during the handshake.
  c->clientTLS_ = tls;
  ngtcp2_cid dcid, scid;
  // The server's first ID is a random placeholder until the server picks its own. Ours has the
  // endpoint's fixed length, since short-header packets carry an ID without its length.
  randomCid(&dcid, 18);
  randomCid(&scid, QuicEndpoint::kConnectionIdLength);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  applySettings(settings, s, p, remote);
  ngtcp2_path path = pathOf(c->local_, c->remote_);
  ngtcp2_callbacks callbacks = QuicCallbacks::make(false);
  int rv = quic::ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &s, &p,
                                        nullptr, c.get());
  if (rv != 0) return makeError(std::string("quic client: ") + quic::ngtcp2_strerror(rv));
  // The TLS session finds conn_ through connRef_, so the ngtcp2 object is created first.
  auto session = newQuicClientSession(tls, c->connRef_.get(), c->clientCredentials_);
  if (!session) return session.error();
  c->session_ = *session;
  quic::ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  // Registration comes last, so a failed setup leaves no raw pointer behind in the endpoint. run
  // walks registeredCids_ at its end to take the entries out again.
  c->registeredCids_.push_back(cidKey(scid));
  endpoint->registerConnectionId(cidKey(scid), c.get());
  return c;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::newServer(const std::shared_ptr<QuicEndpoint>& endpoint,
                                                                  const UdpEndpoint& remote, const QuicServerTLS& tls,
                                                                  const QuicSettings& settings, const ngtcp2_pkt_hd& hd,
                                                                  const ngtcp2_cid* retriedFrom) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(endpoint, true, remote, settings));
  ngtcp2_cid scid;
  randomCid(&scid, QuicEndpoint::kConnectionIdLength);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  applySettings(settings, s, p, remote);
  if (retriedFrom) {
    // After a Retry the client names both IDs in its checks of our
    // transport parameters.
    p.original_dcid = *retriedFrom;
    // After a Retry, hd.dcid is the ID that the Retry handed out, and retriedFrom is the one the
    // client chose at first.
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
  } else {
    p.original_dcid = hd.dcid;
  }
  p.stateless_reset_token_present = 1;
  const std::string& secret = endpoint->resetSecret();
  // The token follows from the secret and the ID alone, so it can be computed again for a packet
  // whose connection is no longer known.
  quic::ngtcp2_crypto_generate_stateless_reset_token(
      p.stateless_reset_token, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), &scid);
  ngtcp2_path path = pathOf(c->local_, c->remote_);
  ngtcp2_callbacks callbacks = QuicCallbacks::make(true);
  int rv =
      quic::ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &s, &p, nullptr, c.get());
  if (rv != 0) return makeError(std::string("quic server: ") + quic::ngtcp2_strerror(rv));
  auto session = newQuicServerSession(tls, c->connRef_.get());
  if (!session) return session.error();
  c->session_ = *session;
  quic::ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  // The client goes on addressing hd.dcid until it has seen our scid, so both IDs must lead here.
  for (const ngtcp2_cid* id : {static_cast<const ngtcp2_cid*>(&scid), &hd.dcid}) {
    c->registeredCids_.push_back(cidKey(*id));
    endpoint->registerConnectionId(cidKey(*id), c.get());
  }
  return c;
}

void QuicConnection::start() {
  // The captured pointer, and later self inside run, keep the connection alive until the coroutine
  // has finished.
  asio::co_spawn(
      timer_.get_executor(), [self = shared_from_this()] { return self->run(); }, asio::detached);
}

// ---- packets in -------------------------------------------------------

void QuicConnection::onDatagram(const UdpEndpoint& from, std::span<const uint8_t> datagram) {
  onDatagramAt(endpointLocal_, from, datagram);
}

void QuicConnection::onDatagramAt(const UdpEndpoint& local, const UdpEndpoint& from,
                                  std::span<const uint8_t> datagram) {
  ++stats_.packetsReceived;
  // The datagram is not decoded any more. The cap on answers stops two closing ends from replying
  // to each other without end, and later arrivals are dropped silently.
  if (state_ == State::Closing) {
    if (!closePacket_.empty() && closePacketResends_ < kMaxCloseResends) {
      ++closePacketResends_;
      socket_->sendTo(remote_, closePacket_);
    }
    return;
  }
  if (state_ >= State::Closing) return;
  // The path names the receiving socket's address as well as the sender's, so ngtcp2 can tell the
  // paths of a migrating connection apart.
  ngtcp2_path path = pathOf(local, from);
  ngtcp2_pkt_info pi{};
  int rv = quic::ngtcp2_conn_read_pkt(conn_, &path, &pi, datagram.data(), datagram.size(), timestamp());
  if (rv == 0) {
    lastReceived_ = Clock::now();
    // The peer's NAT may have given it a new address: ngtcp2 validates it
    // and moves there, and so do our sends.
    // Or our own move to another socket was validated.
    if (const ngtcp2_path* current = quic::ngtcp2_conn_get_path(conn_); current && current->remote.addrlen > 0) {
      remote_ = endpointOf(current->remote);
      if (UdpEndpoint at = endpointOf(current->local); at != local_) {
        // The lookup must come before local_ changes: socketAt returns socket_ for local_, so the
        // other order would keep the old socket.
        socket_ = socketAt(at);
        local_ = at;
        // Sockets of paths left behind are of no more use.
        std::erase_if(adoptedSockets_, [&](const Adopted& adopted) {
          if (adopted.local == at) return false;
          adopted.socket->close();
          return true;
        });
      }
    }
    // Acknowledgements in the packet may have emptied the flight, so the in-flight mark is
    // refreshed before run is woken to send replies and reread the timer.
    noteInFlight();
    wake();
    return;
  }
  // The peer has closed. Draining sends nothing more, and the peer's code and reason become the
  // error that streams and waiters see.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    quic::ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    auto kind = ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? QuicCloseError::Kind::Application
                                                                                  : QuicCloseError::Kind::Transport;
    enterClosed(State::Draining, makeQuicCloseError(kind, true, ccerr.error_code, std::move(reason)));
    return;
  }
  // ngtcp2 asks for the connection to be dropped silently, so no close packet is written and the
  // state goes straight to Gone.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    abort(makeQuicCloseError(QuicCloseError::Kind::Transport, false, 0, quic::ngtcp2_strerror(rv)));
    return;
  }
  failWith(rv);
}

// Moves a client to another local socket. ngtcp2 is told of the new path here, while socket_,
// local_ and remote_ follow in onDatagramAt once a packet has been read and the new path is
// current. Until then sendPathOf chooses the socket for each packet from the path ngtcp2 names.
Error QuicConnection::migrate(std::shared_ptr<DatagramSocket> socket, const UdpEndpoint& remote) {
  if (server_) return makeError("quic migration: only a client moves its connection");
  if (state_ != State::Open || !handshakeConfirmed_) return makeError("quic migration: connection not open");
  UdpEndpoint local = socket->localEndpoint();
  ngtcp2_path path = pathOf(local, remote);
  int rv = quic::ngtcp2_conn_initiate_immediate_migration(conn_, &path, timestamp());
  if (rv != 0) return makeError(std::string("quic migration: ") + quic::ngtcp2_strerror(rv));
  // The connection owns the socket through adoptedSockets_, so a shared pointer in the handler
  // would form a cycle that keeps both alive.
  std::weak_ptr<QuicConnection> weak = shared_from_this();
  socket->setQuicHandler([weak, local](const UdpEndpoint& from, std::span<const uint8_t> datagram) {
    if (auto self = weak.lock()) self->onDatagramAt(local, from, datagram);
  });
  // Started after the handler is set, so that early datagrams find it.
  socket->start();
  adoptedSockets_.push_back({std::move(socket), local});
  wake();
  return {};
}

// ---- ngtcp2 callbacks ---------------------------------------------------

int QuicConnection::onHandshakeCompleted() {
  handshakeCompleted_ = true;
  if (alpn().empty()) {
    // The TLS layer refuses a missing protocol; this is the last line of
    // defence, and the handshake must not be reported complete without one.
    alpnMissing_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A connection that is already closing must not go back to Open.
  if (state_ == State::Handshaking) state_ = State::Open;
  // A server's handshake is confirmed once it completes.
  if (server_) handshakeConfirmed_ = true;
  // The endpoint hears of the connection after it is Open, so a stream can be opened on it at
  // once.
  if (server_) {
    if (auto endpoint = endpoint_.lock()) endpoint->onHandshakeCompleted(shared_from_this());
  }
  stateChanged_.notify();
  return 0;
}

// Returns whether the peer's certificates are accepted. The verifier's error is kept in tlsError_,
// because failWith prefers it to the general TLS failure that follows from the refusal.
bool QuicConnection::checkPeerCertificates(const std::vector<std::string>& certificates) {
  if (!clientTLS_.verifyPeer) return false;
  Error error = clientTLS_.verifyPeer(certificates);
  if (!error) return true;
  tlsError_ = error;
  return false;
}

std::shared_ptr<QuicStream> QuicConnection::streamFor(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int QuicConnection::onStreamOpen(int64_t id) {
  // Such a stream is turned away with code 0 and gets no entry in streams_, while the connection
  // goes on.
  if (!quic::ngtcp2_is_bidi_stream(id)) {
    quic::ngtcp2_conn_shutdown_stream(conn_, id, 0);
    return 0;
  }
  auto stream = std::make_shared<QuicStream>(shared_from_this(), id, settings_.sendBufferLimit);
  streams_.emplace(id, stream);
  // Called after the insertion because it looks at whether streams_ is empty.
  updateKeepAlive();
  incoming_.push_back(stream);
  stateChanged_.notify();
  return 0;
}

int QuicConnection::onStreamData(int64_t id, uint32_t flags, const uint8_t* data, size_t length) {
  // A bare end-of-stream arrives with length 0 and does not count as traffic.
  if (length > 0) keepAliveQuickly(kBusyKeepAliveSpan);
  // Receive credit for these bytes is not returned here; streamCredit does that separately.
  if (auto stream = streamFor(id)) stream->onData({data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int QuicConnection::onAcked(int64_t id, uint64_t length) {
  if (auto stream = streamFor(id)) stream->onAcked(length);
  return 0;
}

int QuicConnection::onStreamClose(int64_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // This copy keeps the stream alive past the erase, for the onClosed call.
  auto stream = it->second;
  streams_.erase(it);
  updateKeepAlive();
  stream->onClosed();
  // Streams the peer opened count against the limit we advertised, and ngtcp2 leaves it to us to
  // raise it. With a limit of 100 and no such call, the peer could open 100 streams in the
  // connection's whole life.
  if (!quic::ngtcp2_conn_is_local_stream(conn_, id)) quic::ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

int QuicConnection::onStreamReset(int64_t id, uint64_t code) {
  if (auto stream = streamFor(id)) stream->onPeerReset(code);
  return 0;
}

int QuicConnection::onStopSending(int64_t id) {
  if (auto stream = streamFor(id)) {
    stream->onPeerStopSending();
    // Ends our sending half with code 0; the receiving half stays usable.
    quic::ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
  }
  return 0;
}

int QuicConnection::onExtendStreamData(int64_t id) {
  // Undoes the onFlowControl(true) from writeStreamPacket, now that the peer has enlarged the
  // stream's window.
  if (auto stream = streamFor(id)) stream->onFlowControl(false);
  return 0;
}

int QuicConnection::onNewConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t length) {
  randomCid(cid, length);
  auto endpoint = endpoint_.lock();
  // Without the endpoint there is neither a secret for the token nor a table to enter the ID in,
  // so ngtcp2 is told to fail.
  if (!endpoint) return NGTCP2_ERR_CALLBACK_FAILURE;
  const std::string& secret = endpoint->resetSecret();
  if (quic::ngtcp2_crypto_generate_stateless_reset_token(token, reinterpret_cast<const uint8_t*>(secret.data()),
                                                         secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  registeredCids_.push_back(cidKey(*cid));
  endpoint->registerConnectionId(cidKey(*cid), this);
  return 0;
}

int QuicConnection::onRemoveConnectionId(const ngtcp2_cid* cid) {
  std::string key = cidKey(*cid);
  // Taken off the list as well, so that run does not unregister the same ID a second time.
  std::erase(registeredCids_, key);
  if (auto endpoint = endpoint_.lock()) endpoint->unregisterConnectionId(key);
  return 0;
}

// ---- stream services --------------------------------------------------------

void QuicConnection::updateKeepAlive() {
  if (settings_.keepAliveInterval.count() <= 0 || !conn_) return;
  // Worked out afresh from busyUntil_, so the same method starts the short interval and, when run
  // calls it after that time, ends it.
  busyKeepAlive_ = settings_.busyKeepAliveInterval.count() > 0 && Clock::now() < busyUntil_;
  auto interval = busyKeepAlive_ ? settings_.busyKeepAliveInterval : settings_.keepAliveInterval;
  // A timeout of 0 switches keep-alive off, so a connection without streams can reach its idle
  // time-out.
  quic::ngtcp2_conn_set_keep_alive_timeout(conn_, streams_.empty() ? 0 : ngtcp2_duration(interval.count()));
}

void QuicConnection::keepAliveQuickly(Clock::duration span) {
  if (state_ >= State::Closing || settings_.busyKeepAliveInterval.count() <= 0) return;
  // Taking the later time means a short request cannot cut a longer one: with 5 s still left, a
  // call for 2 s changes nothing.
  busyUntil_ = std::max(busyUntil_, Clock::now() + span);
  // When the short interval is already active, moving busyUntil_ is enough, which keeps this cheap
  // on the data path.
  if (!busyKeepAlive_) {
    updateKeepAlive();
    wake();
  }
}

void QuicConnection::noteInFlight() {
  ngtcp2_conn_stat stat;
  quic::ngtcp2_conn_get_conn_stat(conn_, &stat);
  bool now = stat.bytes_in_flight > 0;
  // Set only on the step from nothing in flight to something, so further sends do not restart the
  // clock.
  if (now && !inFlight_) inFlightSince_ = Clock::now();
  inFlight_ = now;
}

Clock::duration QuicConnection::unansweredFor() const {
  if (!inFlight_ || state_ >= State::Closing) return Clock::duration::zero();
  // Counts from the later of the two moments. If the last packet came 10 s ago but data went out 2
  // s ago, the peer has been silent for 2 s, not 10.
  auto since = std::max(lastReceived_, inFlightSince_);
  return std::max(Clock::now() - since, Clock::duration::zero());
}

void QuicConnection::wake() {
  // Repeated calls collapse into one round of run. If run is asleep its timer is cancelled; if it
  // is busy or suspended in a send, it sees the flag before it would sleep and goes round again.
  if (wakePending_) return;
  wakePending_ = true;
  if (waiting_) timer_.cancel();
}

void QuicConnection::streamCredit(int64_t id, size_t bytes) {
  if (state_ >= State::Closing || !conn_) return;
  // Credit is needed at both levels: with stream credit alone, the connection's window would run
  // out and stall every stream.
  quic::ngtcp2_conn_extend_max_stream_offset(conn_, id, bytes);
  quic::ngtcp2_conn_extend_max_offset(conn_, bytes);
  wake();
}

void QuicConnection::shutdownStream(int64_t id, uint64_t code) {
  if (state_ >= State::Closing || !conn_) return;
  // Ends both directions with this code; the entry in streams_ stays until ngtcp2 reports the
  // stream closed.
  quic::ngtcp2_conn_shutdown_stream(conn_, id, code);
  wake();
}

asio::awaitable<Result<std::shared_ptr<QuicStream>>> QuicConnection::openStream() {
  auto self = shared_from_this();
  for (;;) {
    if (state_ >= State::Closing || closeRequested_) {
      // After close was called but before its packet is sent, closeError_ is still empty, hence
      // the general message.
      co_return closeError_ ? closeError_ : makeError("connection is closing");
    }
    if (state_ == State::Open) {
      int64_t id = -1;
      int rv = quic::ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto stream = std::make_shared<QuicStream>(self, id, settings_.sendBufferLimit);
        streams_.emplace(id, stream);
        updateKeepAlive();
        co_return stream;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return makeError(std::string("open stream: ") + quic::ngtcp2_strerror(rv));
    }
    // Reached while the handshake runs or while the peer's stream limit is used up. A notification
    // may have other causes, so the loop checks everything again from the top.
    co_await stateChanged_.waitOrThrow();
  }
}

asio::awaitable<Result<std::shared_ptr<QuicStream>>> QuicConnection::acceptStream() {
  auto self = shared_from_this();
  for (;;) {
    // Streams already queued are handed out before the close is reported, as long as run has not
    // cleared the queue.
    if (!incoming_.empty()) {
      auto stream = std::move(incoming_.front());
      incoming_.pop_front();
      co_return stream;
    }
    if (state_ >= State::Closing) co_return closeError_;
    co_await stateChanged_.waitOrThrow();
  }
}

void QuicConnection::close(uint64_t code, std::string_view reason) {
  // The first call fixes the code and reason. Nothing is sent here: run sends the close once the
  // streams have drained or drainTimeout has passed.
  if (closeRequested_ || state_ >= State::Closing) return;
  closeRequested_ = true;
  closeCode_ = code;
  closeReason_ = std::string(reason);
  drainDeadline_ = Clock::now() + settings_.drainTimeout;
  wake();
}

asio::awaitable<void> QuicConnection::waitClosed() {
  // Keeps the object alive while this coroutine is suspended, even if the caller lets go of it.
  auto self = shared_from_this();
  while (state_ != State::Gone) co_await stateChanged_.waitOrThrow();
}

std::string QuicConnection::alpn() const { return selectedAlpn(session_); }

Result<std::string> QuicConnection::exportKeyingMaterial(std::string_view label, std::string_view context,
                                                         size_t length) const {
  if (!handshakeCompleted_) return makeError("tls handshake not complete");
  // The qualified name picks the free function; a plain one would find this member again.
  return halvern::exportKeyingMaterial(session_, label, context, length);
}

bool QuicConnection::allStreamsDrained() const {
  return std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    const auto& stream = entry.second;
    // A stream whose sending side was shut has nothing more to deliver. With no streams the result
    // is true, so a close goes out at once.
    return stream->drained() || stream->sendShut();
  });
}

// ---- the connection's coroutine --------------------------------------------------

asio::awaitable<void> QuicConnection::run() {
  auto self = shared_from_this();
  while (state_ != State::Gone) {
    // Cleared before the work, so a wake that arrives while writePackets is suspended is still
    // seen below and prevents the sleep.
    wakePending_ = false;
    if (state_ <= State::Open) {
      // Before the handshake completes there is no stream data worth waiting for. Otherwise
      // packets go on being written until the streams are drained or the deadline passes.
      if (closeRequested_ && (!handshakeCompleted_ || allStreamsDrained() || Clock::now() >= drainDeadline_)) {
        sendClose();
      } else {
        co_await writePackets();
      }
    }
    // An abort may have come in while writePackets was suspended.
    if (state_ == State::Gone) break;
    auto now = Clock::now();
    Clock::time_point deadline;
    Clock::time_point expiry = Clock::time_point::max();
    if (state_ <= State::Open) {
      if (busyKeepAlive_ && now >= busyUntil_) updateKeepAlive();
      expiry = timePoint(quic::ngtcp2_conn_get_expiry(conn_));
      deadline = expiry;
      // Wakes at the end of the busy span, so that the check above can go back to the slower
      // keep-alive.
      if (busyKeepAlive_) deadline = std::min(deadline, busyUntil_);
      // A used-up quantum means that more data may be ready, so run returns within 1 ms even if
      // ngtcp2's own timer is further off.
      if (quantumUsed_) deadline = std::min(deadline, now + std::chrono::milliseconds(1));
      if (closeRequested_) deadline = std::min(deadline, drainDeadline_);
    } else {
      if (now >= goneDeadline_) break;
      deadline = goneDeadline_;
    }
    if (wakePending_) continue;
    if (deadline > now) {
      boost::system::error_code ec;
      timer_.expires_at(deadline);
      // Set only around the wait, so that wake cancels a real one; redirect_error turns that
      // cancellation into an ignored code instead of an exception.
      waiting_ = true;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waiting_ = false;
    }
    // The sleep may have ended through a wake or another deadline, so ngtcp2's timer is handled
    // only if its own time has come.
    if (state_ <= State::Open && Clock::now() >= expiry) handleExpiry();
  }
  // Leaving through goneDeadline_ arrives here still in Closing or Draining.
  state_ = State::Gone;
  // enterClosed has already told these streams, so onConnectionClosed has to bear a second call.
  for (auto& [id, stream] : streams_) stream->onConnectionClosed(closeError_);
  streams_.clear();
  incoming_.clear();
  if (auto endpoint = endpoint_.lock()) {
    // The endpoint's table holds plain pointers to this object, so they must go before self
    // releases it.
    for (const auto& id : registeredCids_) endpoint->unregisterConnectionId(id);
    endpoint->onGone(this);
  }
  registeredCids_.clear();
  for (const auto& adopted : adoptedSockets_) adopted.socket->close();
  // socket_ may be one of the adopted sockets just closed, so it goes back to the endpoint's own.
  socket_ = endpointSocket_;
  adoptedSockets_.clear();
  stateChanged_.notify();
}

void QuicConnection::handleExpiry() {
  int rv = quic::ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv == 0) return;
  // An idle or handshake time-out ends the connection without a packet and without a closing
  // period.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enterClosed(State::Gone, makeQuicCloseError(QuicCloseError::Kind::IdleTimeout, false, 0, {}));
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    enterClosed(State::Gone, makeQuicCloseError(QuicCloseError::Kind::HandshakeTimeout, false, 0, {}));
  } else {
    failWith(rv);
  }
}

QuicStream* QuicConnection::nextStreamToSend() {
  if (streams_.empty()) return nullptr;
  // Round robin: the first willing stream after the one served last.
  auto start = streams_.upper_bound(lastSendStream_);
  for (auto it = start; it != streams_.end(); ++it) {
    if (it->second->wantsToSend()) return it->second.get();
  }
  // Wraps round: with streams 0, 4 and 8 and 4 served last, the order is 8, 0, 4. The stream
  // served last need not exist any more.
  for (auto it = streams_.begin(); it != start; ++it) {
    if (it->second->wantsToSend()) return it->second.get();
  }
  return nullptr;
}

ngtcp2_ssize QuicConnection::writeStreamPacket(ngtcp2_path* path, ngtcp2_pkt_info* pi, uint8_t* out, size_t size,
                                               ngtcp2_tstamp ts, ngtcp2_vec* vecs) {
  QuicStream* stream = nextStreamToSend();
  int64_t streamId = -1;
  QuicStream::SendOffer offer;
  // Lets ngtcp2 leave a packet open, reported as NGTCP2_ERR_WRITE_MORE, so that data of several
  // streams can share it. With no willing stream the ID stays -1 and ngtcp2 writes what else is
  // due, such as acknowledgements.
  uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (stream) {
    streamId = stream->id();
    offer = stream->nextToSend(vecs, kMaxVecs);
    if (offer.fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_ssize accepted = -1;
  ngtcp2_ssize n =
      quic::ngtcp2_conn_writev_stream(conn_, path, pi, out, size, &accepted, flags, streamId, vecs, offer.pieces, ts);
  // accepted stays -1 when no stream frame was written, while 0 is a real result for a bare end of
  // stream.
  if (stream && accepted >= 0) {
    if (accepted > 0) keepAliveQuickly(kBusyKeepAliveSpan);
    lastSendStream_ = streamId;
    // The end counts as sent only when the whole offer fitted: if 1200 of 5000 bytes are taken, it
    // remains to be sent with the rest.
    stream->onSent(size_t(accepted), offer.fin && size_t(accepted) == offer.bytes);
  }
  // Marking the stream keeps nextStreamToSend from choosing it again, and the returned code makes
  // writePackets try the next one with the same buffer. Without the mark the loop would pick this
  // stream for ever.
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && stream) {
    stream->onFlowControl(true);
    return NGTCP2_ERR_WRITE_MORE;
  }
  if (n == NGTCP2_ERR_STREAM_SHUT_WR && stream) {
    stream->onSendShut();
    return NGTCP2_ERR_WRITE_MORE;
  }
  return n;
}

// A peer reads no more than about 1452 bytes of a datagram before it knows
// the connection (a larger Initial is dropped, and the handshake times out),
// so Initial and Handshake packets have the standard size of 1200 bytes.
// Later ngtcp2 keeps packets within the peer's max_udp_payload_size; past
// 1452 bytes only toward this host (applySettings), elsewhere path MTU
// discovery raises them up to 1452.
size_t QuicConnection::datagramLimit() const {
  size_t limit = quic::ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  if (!handshakeConfirmed_) return std::min<size_t>(limit, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  if (const ngtcp2_transport_params* peer = quic::ngtcp2_conn_get_remote_transport_params(conn_)) {
    limit = size_t(std::min<uint64_t>(limit, peer->max_udp_payload_size));
  }
  return limit;
}

asio::awaitable<void> QuicConnection::writePackets() {
  auto self = shared_from_this();
  const size_t maxPayload = datagramLimit();
  const size_t pathPayload = std::min(maxPayload, quic::ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  const size_t quantum = quic::ngtcp2_conn_get_send_quantum(conn_);
  // A quantum of 64800 with packets of 16200 gives 4 packets. A quantum below one packet would
  // give 0 and is raised to 1, so that sending still makes progress.
  const size_t maxPackets = std::clamp<size_t>(quantum / maxPayload, 1, maxGsoSegments(pathPayload));
  // There is room for maxPackets packets of full size, so the write at offset stays within the
  // buffer. It grows before its address is taken below.
  if (sendBuffer_.size() < maxPackets * maxPayload) sendBuffer_.resize(maxPackets * maxPayload);
  quantumUsed_ = false;

  ngtcp2_path_storage ps;
  quic::ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = timestamp();
  uint8_t* buffer = sendBuffer_.data();
  ngtcp2_vec vecs[kMaxVecs];
  // The packets written so far and not yet sent: one GSO batch of
  // `segment`-sized packets, the last one possibly shorter.
  size_t offset = 0;
  size_t packets = 0;
  size_t segment = 0;
  // Where the batch goes: the path ngtcp2 wrote its packets for (after a
  // migration, a probe of another path can come between).
  SendPath to{socket_, remote_};

  for (;;) {
    ngtcp2_ssize n = writeStreamPacket(&ps.path, &pi, buffer + offset, maxPayload, ts, vecs);
    // The unfinished packet lives at buffer + offset, so neither may change until ngtcp2 has
    // completed it.
    if (n == NGTCP2_ERR_WRITE_MORE) continue;
    if (n < 0) {
      // ngtcp2 already counts these packets as sent, so they go out before the failure is handled.
      if (offset > 0) co_await sendBuffer(to, {buffer, offset}, segment);
      failWith(int(n));
      co_return;
    }
    if (n == 0) break;
    // The packet just written is for another path, so the earlier ones are sent to theirs first.
    // It then moves to the front of the buffer; memmove is used because the two ranges may
    // overlap.
    if (SendPath path = sendPathOf(ps.path); path != to) {
      if (packets > 0) {
        co_await sendBuffer(to, {buffer, offset}, segment);
        std::memmove(buffer, buffer + offset, size_t(n));
        offset = 0;
        packets = 0;
      }
      to = std::move(path);
    }
    if (packets > 0 && size_t(n) > segment) {
      // A larger packet (a path MTU probe) cannot join this GSO batch.
      co_await sendBuffer(to, {buffer, offset}, segment);
      std::memmove(buffer, buffer + offset, size_t(n));
      offset = 0;
      packets = 0;
    }
    // The first packet sets the segment size: 1452, 1452 and 600 bytes go out as one send of 3504
    // bytes, cut every 1452.
    if (packets == 0) segment = size_t(n);
    offset += size_t(n);
    ++packets;
    if (size_t(n) < segment) {
      // A short packet ends a GSO batch.
      co_await sendBuffer(to, {buffer, offset}, segment);
      offset = 0;
      packets = 0;
    }
    if (packets == maxPackets) {
      // The send quantum is used up: the rest waits for the pacing time.
      co_await sendBuffer(to, {buffer, offset}, segment);
      offset = 0;
      packets = 0;
      quantumUsed_ = true;
      break;
    }
    // A send may have suspended, and the connection may have closed meanwhile; ngtcp2 must then
    // write no more ordinary packets.
    if (state_ >= State::Closing) co_return;
  }
  if (offset > 0) co_await sendBuffer(to, {buffer, offset}, segment);
  // Tells ngtcp2 when this round was sent, from which it works out the pacing time that its expiry
  // reports to run.
  quic::ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  noteInFlight();
}

QuicConnection::SendPath QuicConnection::sendPathOf(const ngtcp2_path& path) const {
  UdpEndpoint remote = endpointOf(path.remote);
  if (remote.port() == 0) remote = remote_;
  return {socketAt(endpointOf(path.local)), remote};
}

const std::shared_ptr<DatagramSocket>& QuicConnection::socketAt(const UdpEndpoint& local) const {
  if (local == local_) return socket_;
  if (local == endpointLocal_) return endpointSocket_;
  for (const auto& adopted : adoptedSockets_) {
    if (adopted.local == local) return adopted.socket;
  }
  // An address that matches no known socket falls back to the current one. The result refers to a
  // member, so callers copy it before the sockets change.
  return socket_;
}

// Takes the path by value, which keeps its socket alive while the send waits. The data stays in
// sendBuffer_, which is not reused meanwhile because run awaits each writePackets.
asio::awaitable<void> QuicConnection::sendBuffer(SendPath to, std::span<const uint8_t> data, size_t segmentSize) {
  auto self = shared_from_this();
  while (!data.empty()) {
    auto result = to.socket->sendSegments(to.remote, data, segmentSize);
    // Rounds up so that a short last packet counts: 3504 bytes in segments of 1452 are 3 packets.
    stats_.packetsSent += (result.bytes + segmentSize - 1) / segmentSize;
    ++stats_.sendCalls;
    // A partial send goes on with the remaining bytes.
    data = data.subspan(result.bytes);
    if (!result.ec) continue;
    if (result.ec == asio::error::would_block && to.socket->isOpen()) {
      if (co_await to.socket->waitWritable()) co_return;
      continue;
    }
    // Anything else (no route, closed socket): the packets are lost and
    // loss recovery or the idle time-out takes it from here.
    co_return;
  }
}

// ---- closing ----------------------------------------------------------------------

// Sends one CONNECTION_CLOSE and keeps it to answer whatever the peer still
// sends while closing.
void QuicConnection::writeConnectionClose(const ngtcp2_connection_close_error& ccerr) {
  std::vector<uint8_t> packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  quic::ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      quic::ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(), packet.size(), &ccerr, timestamp());
  // If nothing could be written, closePacket_ stays empty and later datagrams get no answer.
  if (n > 0) {
    packet.resize(size_t(n));
    socket_->sendTo(remote_, packet);
    closePacket_ = std::move(packet);
  }
}

void QuicConnection::sendClose() {
  ngtcp2_connection_close_error ccerr;
  quic::ngtcp2_connection_close_error_default(&ccerr);
  quic::ngtcp2_connection_close_error_set_application_error(
      &ccerr, closeCode_, reinterpret_cast<const uint8_t*>(closeReason_.data()), closeReason_.size());
  // Written before enterClosed, which sets the state, the error and the closing deadline.
  writeConnectionClose(ccerr);
  enterClosed(State::Closing, makeQuicCloseError(QuicCloseError::Kind::Application, false, closeCode_, closeReason_));
}

void QuicConnection::failWith(int liberr) {
  if (state_ >= State::Closing) return;
  ngtcp2_connection_close_error ccerr;
  quic::ngtcp2_connection_close_error_default(&ccerr);
  // Tested first, because for ngtcp2 the missing protocol is just a failed callback; the peer gets
  // the matching TLS alert instead.
  if (alpnMissing_) {
    quic::ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, kAlertNoApplicationProtocol, nullptr, 0);
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    quic::ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, quic::ngtcp2_conn_get_tls_alert(conn_),
                                                                      nullptr, 0);
  } else {
    quic::ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  writeConnectionClose(ccerr);
  // What the local side sees can be more exact than what the peer is sent: a certificate error
  // comes first, then the missing protocol, then ngtcp2's own text.
  Error error = tlsError_;
  if (!error && alpnMissing_) error = makeError("no application protocol negotiated");
  if (!error)
    error = makeQuicCloseError(QuicCloseError::Kind::Transport, false, ccerr.error_code, quic::ngtcp2_strerror(liberr));
  enterClosed(State::Closing, error);
}

// Ends without a close packet; run notices the state and cleans up.
void QuicConnection::abort(Error error) { enterClosed(State::Gone, std::move(error)); }

void QuicConnection::enterClosed(State state, Error error) {
  // Once closing has begun, the one step still allowed is to Gone. Closing may become Gone, but
  // Draining does not turn into Closing and a second Gone is ignored.
  if (state_ >= State::Closing && !(state == State::Gone && state_ != State::Gone)) return;
  // The first cause is kept, so a later step to Gone does not hide why the connection closed.
  if (!closeError_) closeError_ = std::move(error);
  state_ = state;
  // Closing and draining last three probe time-outs (RFC 9000, 10.2).
  auto pto = conn_ ? std::chrono::nanoseconds(quic::ngtcp2_conn_get_pto(conn_)) : std::chrono::nanoseconds(0);
  // A probe time-out of 100 ms gives 300 ms; the floor of 1 ms covers a missing conn_.
  goneDeadline_ = Clock::now() + std::max<std::chrono::nanoseconds>(3 * pto, std::chrono::milliseconds(1));
  // Streams are told at once and not after the closing period, so their users need not wait for
  // it.
  for (auto& [id, stream] : streams_) stream->onConnectionClosed(closeError_);
  stateChanged_.notify();
  wake();
}

}  // namespace halvern
