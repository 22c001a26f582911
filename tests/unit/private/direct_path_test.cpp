// The direct server and client on loopback: who gets through to the local
// service, who is refused, and that a joined connection carries every byte
// in both directions until both have ended.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "core/encoding.hpp"
#include "core/json.hpp"
#include "direct/direct_handshake.hpp"
#include "direct/punch_probe.hpp"
#include "direct/quic_errors.hpp"
#include "private/direct_client.hpp"
#include "private/direct_server.hpp"
#include "unit/direct/loop_helpers.hpp"
#include "unit/direct/quic_test_support.hpp"

namespace halvern::testing {
namespace {

using tcp = asio::ip::tcp;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;

// The default authorization, the default handshake input and the client's default reply are built
// from these values, so they agree without setup and each test states just what it changes.
constexpr const char* kService = "svc-echo";
constexpr const char* kOtherService = "svc-other";
constexpr const char* kAttempt = "att-1";
constexpr const char* kSecret = "s3cret";

// A local service on loopback. Echo mode sends back what it reads and keeps
// the first chunk of each connection; download mode writes `downloadSize`
// pattern bytes and closes at once.
class LocalService {
 public:
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The accept loop
  // is only queued here and makes progress while a test runs `io`; it uses this object's members,
  // so the service must exist whenever the loop runs.
  explicit LocalService(asio::io_context& io) : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  // The error_code overload keeps a failed close from throwing out of the destructor.
  ~LocalService() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  int port() const { return acceptor_.local_endpoint().port(); }

  // Gets one entry per echo connection that delivered bytes, in order of arrival. Its size
  // therefore also shows how many handshakes let data through to the service.
  std::vector<std::string> firstChunks;
  // Zero selects echo mode. Each connection reads this once when it starts being served, so set it
  // before the attempt.
  uint64_t downloadSize = 0;

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(acceptor_.get_executor());
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      // Any accept error ends the loop, including the one caused by closing the acceptor.
      if (ec) co_return;
      // Each connection runs in its own coroutine, so a long one does not hold up the next accept.
      asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    boost::system::error_code ec;
    if (downloadSize > 0) {
      std::vector<uint8_t> data(downloadSize);
      fillPattern(data, 0);
      co_await asio::async_write(socket, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
      // The write completes once the system has taken the bytes, not once the other end has read
      // them. Closing here therefore leaves data in flight, which the download test depends on.
      socket.close(ec);
      co_return;
    }
    std::vector<char> buffer(65536);
    bool first = true;
    for (;;) {
      size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      // End of input also arrives as an error. By then everything read has been echoed, and
      // returning destroys the socket, which ends the answering direction too.
      if (ec) co_return;
      if (first) firstChunks.emplace_back(buffer.data(), n);
      first = false;
      co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
  tcp::acceptor acceptor_;
};

// What one connecting side sends.
struct HandshakeInput {
  // An empty value leaves the key out of the message altogether, which differs from sending a
  // wrong version.
  std::optional<int64_t> version = kDirectHandshakeVersion;
  std::string attemptID = kAttempt;
  std::string serviceID = kService;
  std::string secret = kSecret;      // the proof's key
  std::optional<std::string> proof;  // instead of the computed one
  size_t lineLength = 0;             // padded with an unknown key to this length, line feed included
  std::string payload = "ping";      // written after the line feed, in the same write
};

// The proof covers the connection's exporter value `ekm` and the input's own attempt and service
// IDs. A case that changes an ID thus still sends a proof that matches its message, and the
// refusal comes from the authorization lookup or its contents. A preset `proof` replaces the
// computed one unchanged.
std::string handshakeLine(const HandshakeInput& input, const std::string& ekm) {
  json::object message;
  if (input.version) message["version"] = *input.version;
  message["attempt_id"] = input.attemptID;
  message["service_id"] = input.serviceID;
  message["proof"] =
      input.proof.value_or(base64URLEncode(directProof(input.secret, ekm, input.attemptID, input.serviceID)));
  if (input.lineLength > 0) {
    // The empty pad goes in first so that `base` already counts its key and quotes as well as the
    // line feed. Each 'x' then adds exactly one byte: with a base of 200, a length of 8192 takes
    // 7992 of them. The requested length must not be below the base, because the subtraction is
    // unsigned.
    message["pad"] = "";
    size_t base = encodeJSON(message).size() + 1;
    message["pad"] = std::string(input.lineLength - base, 'x');
  }
  return encodeJSON(message) + "\n";
}

struct Outcome {
  bool joined = false;  // the payload came back from the service
  Error closeError;     // how the connection ended when it was refused
  // True when the read returned without an error but did not bring the payload back, so the stream
  // had ended in order. A refusal must leave it false.
  bool streamEnded = false;
};

class DirectServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank local host means 127.0.0.1.
    services[kService] = entry(kService, "");
    services[kOtherService] = entry(kOtherService, "127.0.0.1");
    ctx = Context::background(io.get_executor());
    DirectServer::Options options;
    options.unixNow = [this] { return clock; };
    // Long enough for the test with many dials on a slow machine.
    options.handshakeTimeout = std::chrono::seconds(60);
    options.authorizationWait = std::chrono::milliseconds(200);
    auto started = runAwait(io, DirectServer::start(
                                    ctx, [this]() -> const ServiceTable& { return services; }, meter, {}, options));
    ASSERT_TRUE(started) << started.error().message();
    server = *started;
    auto socket = DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(socket);
    clientSocket = *socket;
    client = QuicEndpoint::create(clientSocket);
    serverAddress = UdpEndpoint(asio::ip::address_v4::loopback(), server->localEndpoint().port());
  }

  void TearDown() override {
    // The server goes first, then the client endpoint, and the datagram socket last because the
    // endpoint still needs it while shutting down.
    if (server) server->close();
    runAwait(io, client->shutdown());
    clientSocket->close();
    // Lets the server's shutdown finish.
    io.restart();
    // A time limit is needed because the local service always has an accept pending, so a plain
    // `run()` would not return.
    io.run_for(std::chrono::milliseconds(200));
  }

  PrivateServiceEntry entry(const std::string& id, const std::string& host) {
    PrivateServiceEntry e;
    e.ID = id;
    e.Name = id;
    e.Protocol = "tcp";
    e.LocalHost = host;
    // Both services lead to the same listener. A refusal for the other service can therefore not
    // be put down to an unreachable port.
    e.LocalPort = service.port();
    return e;
  }

  // The expiry is taken from the clock at the time of the call: 1'000'000 gives 1'000'060. Moving
  // the clock afterwards does not extend it.
  void authorize(const std::string& attempt = kAttempt, const std::string& serviceID = kService) {
    server->authorize(DirectAuthorization{attempt, kSecret, serviceID, double(clock + 60), {}});
  }

  QuicClientTLS pinned() {
    auto tls = pinnedDirectTLS(server->peer().SPKISHA256);
    EXPECT_TRUE(tls);
    return *tls;
  }

  // Dials, sends the handshake and the payload, and waits for the payload to
  // come back or the connection to end.
  asio::awaitable<Outcome> attempt(HandshakeInput input) {
    Outcome out;
    QuicClientTLS tls = pinned();
    QuicSettings settings = directQuicSettings();
    auto dialed = co_await client->dial(serverAddress, tls, settings);
    // EXPECT with a manual `co_return` stands in for ASSERT here, since ASSERT expands to a plain
    // `return`, which a coroutine may not contain.
    EXPECT_TRUE(dialed) << dialed.error().message();
    if (!dialed) co_return out;
    auto connection = *dialed;
    auto stream = co_await connection->openStream();
    EXPECT_TRUE(stream);
    auto ekm = directExporter(*connection, input.attemptID, input.serviceID);
    EXPECT_TRUE(ekm);
    // Handshake and payload go out in one write, so the server is likely to read payload bytes
    // along with the line and has to pass them on to the service.
    std::string data = handshakeLine(input, *ekm) + input.payload;
    EXPECT_FALSE(co_await (*stream)->write(data));
    std::string back(input.payload.size(), '\0');
    // Waits for as many bytes as the payload has, 4 for "ping", or for the stream or connection to
    // end.
    auto n = co_await (*stream)->readFull(std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    if (n && *n == back.size() && back == input.payload) {
      out.joined = true;
    } else {
      // A count without the full payload means an orderly end of stream; an error means the
      // connection went away first. The close error is read only after `waitClosed`, when it is
      // settled.
      out.streamEnded = static_cast<bool>(n);
      co_await connection->waitClosed();
      out.closeError = connection->closeError();
    }
    connection->close(0, "");
    co_return out;
  }

  // For use from a test body. Code already running on the loop awaits `attempt` directly, as the
  // test with silent connections does, because the loop must not be run from inside itself.
  Outcome run(HandshakeInput input) { return runAwait(io, attempt(std::move(input))); }

  // Declared first so that it is destroyed last: the sockets and coroutines of the members below
  // depend on it.
  asio::io_context io;
  LocalService service{io};
  ServiceTable services;
  std::int64_t clock = 1'000'000;
  // Declared before the meter, whose second callback appends to it, so the string outlives that
  // callback. Output sent to the first callback is dropped.
  std::string meterErr;
  std::shared_ptr<TrafficMeter> meter = std::make_shared<TrafficMeter>(
      false, MeterOutput{[](std::string_view) {}, [this](std::string_view text) { meterErr += text; }});
  ContextPtr ctx;
  std::shared_ptr<DirectServer> server;
  std::shared_ptr<DatagramSocket> clientSocket;
  std::shared_ptr<QuicEndpoint> client;
  UdpEndpoint serverAddress;
};

// A refusal closes the connection with code 0 and no reason, and never ends
// the stream, so the client can tell it from a service that closed at once.
void expectRefused(const Outcome& out, const std::string& name) {
  EXPECT_FALSE(out.joined) << name;
  EXPECT_FALSE(out.streamEnded) << name;
  // A fatal assertion leaves just this helper, so a loop over cases carries on with the next one.
  auto* closed = errorAs<QuicCloseError>(out.closeError);
  ASSERT_NE(closed, nullptr) << name << ": " << out.closeError.message();
  // Rules out a local close or a timeout, which would also leave the payload unanswered.
  EXPECT_TRUE(closed->byPeer) << name;
  EXPECT_EQ(closed->code, 0u) << name;
  EXPECT_EQ(closed->reason, "") << name;
}

TEST_F(DirectServerTest, HandshakesAcceptedAndRefused) {
  struct Case {
    std::string name;
    std::function<void(HandshakeInput&, std::int64_t& clock)> change;
    bool accepted;
  };
  // Each case departs from a valid handshake in one respect. Moving the clock by 60 lands exactly
  // on the expiry, 1'000'060, so the deadline itself already counts as expired. The two long lines
  // fix the limit at 8192 bytes, line feed included.
  std::vector<Case> cases = {
      {"valid", [](HandshakeInput&, std::int64_t&) {}, true},
      {"version 1", [](HandshakeInput& s, std::int64_t&) { s.version = 1; }, false},
      {"no version", [](HandshakeInput& s, std::int64_t&) { s.version.reset(); }, false},
      {"wrong proof", [](HandshakeInput& s, std::int64_t&) { s.secret = "guess"; }, false},
      {"proof not base64url", [](HandshakeInput& s, std::int64_t&) { s.proof = "*not base64*"; }, false},
      {"other service", [](HandshakeInput& s, std::int64_t&) { s.serviceID = kOtherService; }, false},
      {"unknown attempt", [](HandshakeInput& s, std::int64_t&) { s.attemptID = "att-unknown"; }, false},
      {"expired", [](HandshakeInput&, std::int64_t& c) { c += 60; }, false},
      {"line of 8192 bytes", [](HandshakeInput& s, std::int64_t&) { s.lineLength = 8192; }, true},
      {"line of 8193 bytes", [](HandshakeInput& s, std::int64_t&) { s.lineLength = 8193; }, false},
  };
  for (const auto& c : cases) {
    // An accepted case uses up the authorization, so every case gets a new one before its own
    // change is applied.
    authorize();
    HandshakeInput input;
    std::int64_t saved = clock;
    c.change(input, clock);
    Outcome out = run(input);
    // Put back before the next round so that its authorization starts from the same time.
    clock = saved;
    if (c.accepted) {
      EXPECT_TRUE(out.joined) << c.name << ": " << out.closeError.message();
    } else {
      expectRefused(out, c.name);
    }
  }
  // The bytes that followed the line feed in the same write reached the
  // service first; the blank local host meant 127.0.0.1.
  ASSERT_EQ(service.firstChunks.size(), 2u);
  // The two entries belong to the two accepted cases, so none of the eight refused ones passed any
  // bytes on. The first entry comes from the "valid" case.
  EXPECT_EQ(service.firstChunks[0], "ping");
}

TEST_F(DirectServerTest, AnAuthorizationAdmitsOneConnection) {
  authorize();
  EXPECT_TRUE(run(HandshakeInput{}).joined);
  expectRefused(run(HandshakeInput{}), "second use");
  // The used entry is gone from the pending list, not merely marked, so it no longer takes up
  // room.
  EXPECT_EQ(server->pendingAuthorizations(), 0u);
}

// The authorization travels the control channel and may come in after the
// connecting side's handshake: the handshake waits for it.
TEST_F(DirectServerTest, AHandshakeAheadOfItsAuthorizationWaitsForIt) {
  bool done = runOnLoop(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer later(io, std::chrono::milliseconds(100));
    auto authorizing = [&]() -> asio::awaitable<void> {
      co_await later.async_wait(asio::use_awaitable);
      authorize();
    };
    Outcome out;
    auto connecting = [&]() -> asio::awaitable<void> {
      HandshakeInput input;
      out = co_await attempt(input);
    };
    auto first = connecting();
    auto second = authorizing();
    co_await (std::move(first) && std::move(second));
    EXPECT_TRUE(out.joined) << out.closeError.message();
  });
  EXPECT_TRUE(done);
}

TEST_F(DirectServerTest, AWrongProofLeavesTheAuthorizationUsable) {
  authorize();
  HandshakeInput wrong;
  wrong.secret = "guess";
  // A failed proof does not use the entry up, so the rightful side can still connect with the
  // correct secret.
  expectRefused(run(wrong), "wrong proof");
  EXPECT_TRUE(run(HandshakeInput{}).joined);
}

TEST_F(DirectServerTest, AuthorizeSweepsExpiredEntries) {
  // This one expires at 1'000'005 and the clock then moves to 1'000'010, so adding "new" leaves a
  // single entry. "past" expires at the current second and is not counted either.
  server->authorize(DirectAuthorization{"old", kSecret, kService, double(clock + 5), {}});
  clock += 10;
  authorize("new");
  EXPECT_EQ(server->pendingAuthorizations(), 1u);
  server->authorize(DirectAuthorization{"past", kSecret, kService, double(clock), {}});
  EXPECT_EQ(server->pendingAuthorizations(), 1u);
}

TEST_F(DirectServerTest, SilentConnectionsDoNotLockOutAnAuthorizedOne) {
  authorize();
  bool done = runOnLoop(io, [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<QuicConnection>> silent;
    QuicClientTLS tls = pinned();
    QuicSettings settings = directQuicSettings();
    for (size_t i = 0; i < kDirectPreAuthSlots; ++i) {
      auto dialed = co_await client->dial(serverAddress, tls, settings);
      EXPECT_TRUE(dialed);
      if (!dialed) co_return;
      silent.push_back(*dialed);
    }
    HandshakeInput valid;
    auto out = co_await attempt(valid);
    EXPECT_TRUE(out.joined);
    // The oldest silent connection made room for it.
    co_await silent.front()->waitClosed();
    auto* closed = errorAs<QuicCloseError>(silent.front()->closeError());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      EXPECT_EQ(closed->code, kDirectCapacityCode);
      EXPECT_EQ(closed->reason, kDirectCapacityReason);
    }
    EXPECT_FALSE(silent.back()->isClosed());
    EXPECT_NE(meterErr.find("turned away 1 direct connection(s): 32 were being set up (pre-auth capacity exhausted)\n"),
              std::string::npos)
        << meterErr;
    for (auto& c : silent) c->close(0, "");
  });
  EXPECT_TRUE(done);
}

TEST_F(DirectServerTest, CloseEndsJoinedConnectionsAndLaterAuthorizations) {
  authorize();
  bool done = runOnLoop(io, [&]() -> asio::awaitable<void> {
    QuicClientTLS tls = pinned();
    QuicSettings settings = directQuicSettings();
    auto dialed = co_await client->dial(serverAddress, tls, settings);
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    auto connection = *dialed;
    auto stream = co_await connection->openStream();
    // The exporter needs the same IDs that the default HandshakeInput sends; otherwise the proof
    // would not match.
    auto ekm = directExporter(*connection, kAttempt, kService);
    std::string data = handshakeLine(HandshakeInput{}, *ekm) + "ping";
    EXPECT_FALSE(co_await (*stream)->write(data));
    std::string back(4, '\0');
    auto n = co_await (*stream)->readFull(std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()));
    EXPECT_TRUE(n && *n == 4);
    // Checked after the echo has come back, when the connection is certain to be joined to the
    // service.
    EXPECT_EQ(server->activeCount(), 1);
    server->close();
    co_await connection->waitClosed();
    auto* closed = errorAs<QuicCloseError>(connection->closeError());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      EXPECT_EQ(closed->code, kDirectEndedCode);
      EXPECT_EQ(closed->reason, kDirectEndedReason);
    }
  });
  EXPECT_TRUE(done);
  // A closed server takes no further authorizations, so nothing is left pending.
  authorize("later");
  EXPECT_EQ(server->pendingAuthorizations(), 0u);
}

// The connecting side: the reply of a connect attempt that points at the
// test's server.
class DirectClientTest : public DirectServerTest {
 protected:
  // Matches what `authorize()` registers. A test that skips that call gets a well-formed reply
  // which the server still refuses.
  PrivateConnectResponse reply() {
    PrivateConnectResponse r;
    r.AttemptID = kAttempt;
    r.Secret = kSecret;
    r.DirectAvailable = true;
    r.Service.ServiceID = kService;
    r.Service.Peer = server->peer();
    r.Service.DirectCandidates = {DirectCandidate{"host", "udp", "127.0.0.1", int(serverAddress.port())}};
    return r;
  }

  // Runs tryDirectQUIC for a local connection whose other end `app` drives;
  // `beforeTry` learns the address of the try's UDP socket first.
  Error tryWith(const PrivateConnectResponse& r, std::function<asio::awaitable<void>(tcp::socket&)> app = {},
                std::function<void(const UdpEndpoint&)> beforeTry = {}) {
    Error result;
    bool done = runOnLoop(io, [&]() -> asio::awaitable<void> {
      tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      tcp::socket appSide(io), local(io);
      appSide.connect(acceptor.local_endpoint());
      co_await acceptor.async_accept(local, asio::use_awaitable);
      asio::ip::udp::socket udp(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      if (beforeTry) beforeTry(udp.local_endpoint());
      auto trying = [&]() -> asio::awaitable<void> {
        result = co_await tryDirectQUIC(ctx, udp, local, meter, r,
                                        [this](const DirectCommit& c) { committedVia = c.candidate; });
        localOpenAfterTry = local.is_open();
        if (result) {
          // Nothing was read: the caller still owns the connection.
          boost::system::error_code ec;
          local.close(ec);
        }
      };
      auto driving = [&]() -> asio::awaitable<void> {
        if (app) co_await app(appSide);
      };
      co_await (trying() && driving());
    });
    EXPECT_TRUE(done);
    return result;
  }
  bool localOpenAfterTry = false;
  std::string committedVia;
};

// A hosting side at its limit: takes the handshake line and `expect` bytes
// after it, then turns the connection away as a full direct server does.
asio::awaitable<void> turnAway(std::shared_ptr<QuicEndpoint> host, size_t expect) {
  auto accepted = co_await host->accept();
  if (!accepted) co_return;
  auto stream = co_await (*accepted)->acceptStream();
  std::string got;
  std::vector<uint8_t> buffer(65536);
  while (stream) {
    auto line = got.find('\n');
    if (line != std::string::npos && got.size() - line - 1 >= expect) break;
    auto n = co_await (*stream)->readSome(buffer);
    if (!n || *n == 0) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  (*accepted)->close(kDirectCapacityCode, kDirectCapacityReason);
}

TEST_F(DirectClientTest, RepliesThatCannotGoDirect) {
  struct Case {
    std::string name;
    std::function<void(PrivateConnectResponse&)> change;
    std::string error;
  };
  // No authorization is needed, since every case fails before a server is contacted. A missing or
  // empty part of the peer description gives "upgrade_required", while a pin that is present but
  // one character short or padded is reported as invalid.
  std::vector<Case> cases = {
      {"not available", [](PrivateConnectResponse& r) { r.DirectAvailable = false; }, "upgrade_required"},
      {"no peer", [](PrivateConnectResponse& r) { r.Service.Peer.reset(); }, "upgrade_required"},
      {"other protocol", [](PrivateConnectResponse& r) { r.Service.Peer->Protocol = "halvern-private/1"; },
       "upgrade_required"},
      {"empty pin", [](PrivateConnectResponse& r) { r.Service.Peer->SPKISHA256 = ""; }, "upgrade_required"},
      {"no candidates", [](PrivateConnectResponse& r) { r.Service.DirectCandidates.clear(); }, "no direct candidates"},
      {"short pin", [](PrivateConnectResponse& r) { r.Service.Peer->SPKISHA256.pop_back(); },
       "invalid direct peer SPKI pin"},
      {"padded pin", [](PrivateConnectResponse& r) { r.Service.Peer->SPKISHA256 += "="; },
       "invalid direct peer SPKI pin"},
      {"tcp only", [](PrivateConnectResponse& r) { r.Service.DirectCandidates[0].Network = "tcp"; },
       "no usable direct candidates"},
  };
  for (const auto& c : cases) {
    auto r = reply();
    c.change(r);
    EXPECT_EQ(tryWith(r).message(), c.error) << c.name;
  }
}

TEST_F(DirectClientTest, EachFailedCandidateIsNamedWithItsReason) {
  // A well-formed pin of a different key passes the format check and fails only when the server
  // shows its own key.
  auto other = generateQUICServerTLS();
  ASSERT_TRUE(other);
  auto r = reply();
  r.Service.Peer->SPKISHA256 = other->pin;
  // A port where nothing answers: that dial runs out of time.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The open socket keeps the port occupied without answering, so the dial ends by timeout and not
  // by a port-unreachable error.
  r.Service.DirectCandidates.push_back(DirectCandidate{"host", "udp", "127.0.0.1", silent.local_endpoint().port()});
  Error err = tryWith(r);
  std::string port = std::to_string(serverAddress.port());
  std::string silentPort = std::to_string(silent.local_endpoint().port());
  // Equal hosts keep their order; the error is the last candidate's, then the detail line.
  std::string detail = "\ndirect candidates tried: 127.0.0.1:" + port +
                       " (host): refused by the pin (direct peer SPKI pin mismatch); 127.0.0.1:" + silentPort +
                       " (host): timed out";
  // The typed error can still be found beneath the added detail text, so callers can tell the kind
  // without parsing the message.
  auto* timeout = errorAs<QuicCloseError>(err);
  ASSERT_NE(timeout, nullptr) << err.message();
  EXPECT_EQ(timeout->kind, QuicCloseError::Kind::HandshakeTimeout);
  EXPECT_EQ(err.message(), timeout->message() + detail);
}

// Anyone who can reach the connecting socket can send it probes; only the
// hosting side's authenticated ones teach it an address to dial. Here the
// published candidate is silent and the server is reachable only at the
// address its probes come from.
TEST_F(DirectClientTest, OnlyTheHostingSidesAuthenticatedProbesTeachAnAddress) {
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::ip::udp::socket forger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto r = reply();
  r.Service.DirectCandidates = {DirectCandidate{"host", "udp", "127.0.0.1", silent.local_endpoint().port()}};
  std::string forgedMAC = authenticatedPunchProbe(kAttempt, kSecret, PunchSender::Hosting);
  forgedMAC.back() = static_cast<char>(forgedMAC.back() ^ 1);
  std::vector<std::string> forged = {std::string(kPunchProbe), forgedMAC,
                                     authenticatedPunchProbe(kAttempt, "guess", PunchSender::Hosting),
                                     authenticatedPunchProbe(kAttempt, kSecret, PunchSender::Connecting)};
  std::string back;
  Error err = tryWith(
      r,
      [&](tcp::socket& app) -> asio::awaitable<void> {
        co_await asio::async_write(app, asio::buffer(std::string("ping")), asio::use_awaitable);
        back.resize(4);
        boost::system::error_code ec;
        co_await asio::async_read(app, asio::buffer(back), asio::redirect_error(asio::use_awaitable, ec));
        app.close();
      },
      [&](const UdpEndpoint& client) {
        // The forged probes are waiting before the server's first one.
        for (const auto& probe : forged) forger.send_to(asio::buffer(probe), client);
        server->authorize(DirectAuthorization{kAttempt,
                                              kSecret,
                                              kService,
                                              double(clock + 60),
                                              {DirectCandidate{"host", "udp", "127.0.0.1", client.port()}}});
      });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(back, "ping");
  EXPECT_EQ(committedVia, "127.0.0.1:" + std::to_string(serverAddress.port()) + " (prflx)");
  // The forger was never dialled.
  boost::system::error_code ec;
  EXPECT_EQ(forger.available(ec), 0u);
}

// Once the handshake is written the path is committed; a refusal then ends
// the local connection, and the warning says why it was not carried.
TEST_F(DirectClientTest, ARefusedHandshakeIsCommittedAndReported) {
  bool ended = false;
  Error err = tryWith(reply(), [&](tcp::socket& app) -> asio::awaitable<void> {
    std::vector<char> buffer(16);
    boost::system::error_code ec;
    co_await app.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    ended = ec == asio::error::eof || ec == asio::error::connection_reset;
    app.close();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(ended);
  EXPECT_NE(meterErr.find("direct connection refused by 127.0.0.1:" + std::to_string(serverAddress.port()) +
                          " (host): the hosting side did not accept the attempt (expired, used, or a wrong "
                          "proof) [PROOF_REFUSED]\n"),
            std::string::npos)
      << meterErr;
}

// Half-open handshakes from sources that never answer, more than the server
// keeps, while an authorized peer dials: it is asked to prove its address,
// and goes direct.
TEST_F(DirectClientTest, AFloodOfUnansweredInitialsDoesNotLockOutAnAuthorizedDial) {
  constexpr size_t kFlood = 300;
  UnansweringSenders senders(io, kFlood);
  bool sent = runOnLoop(io, [&]() -> asio::awaitable<void> {
    auto initials = co_await captureInitials(io, pinned(), kFlood);
    // An Initial the server drops is not waited for long: the dial must
    // come while the flood's handshakes still hold their state.
    co_await senders.send(initials, serverAddress, std::chrono::milliseconds(100));
  });
  ASSERT_TRUE(sent);
  authorize();
  std::string back;
  Error err = tryWith(reply(), [&](tcp::socket& app) -> asio::awaitable<void> {
    co_await asio::async_write(app, asio::buffer(std::string("ping")), asio::use_awaitable);
    back.resize(4);
    boost::system::error_code ec;
    co_await asio::async_read(app, asio::buffer(back), asio::redirect_error(asio::use_awaitable, ec));
    app.close();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(back, "ping");
  EXPECT_EQ(meterErr, "");
  // Every Initial was answered: most with a Retry, which costs no state.
  EXPECT_EQ(senders.answers(), kFlood);
  EXPECT_GT(senders.retries(), kFlood / 2);
}

TEST_F(DirectClientTest, ADownloadArrivesWholeWhenTheServiceClosesRightAfterWriting) {
  constexpr uint64_t kSize = 8 << 20;
  // 8 << 20 is 8388608 bytes, 128 times the 65536-byte read buffer, so much of the data is still
  // on its way when the service closes.
  service.downloadSize = kSize;
  authorize();
  uint64_t received = 0;
  bool intact = true;
  Error err = tryWith(reply(), [&](tcp::socket& app) -> asio::awaitable<void> {
    std::vector<uint8_t> buffer(65536);
    for (;;) {
      boost::system::error_code ec;
      size_t n = co_await app.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      // `received` is the stream offset of the chunk's first byte and grows only after the check,
      // so the comparison holds however the data is split.
      for (size_t i = 0; i < n; ++i) intact = intact && buffer[i] == patternByte(received + i);
      received += n;
    }
    app.close();
  });
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(received, kSize);
  EXPECT_TRUE(intact);
}

TEST_F(DirectClientTest, AnUploadHalfClosedByTheAppStillGetsItsAnswer) {
  authorize();
  std::string sent(3 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(patternByte(i));
  std::string back;
  Error err = tryWith(reply(), [&](tcp::socket& app) -> asio::awaitable<void> {
    auto writing = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(app, asio::buffer(sent), asio::use_awaitable);
      // Ends just the sending direction. The answer must keep flowing although the service learns
      // that its input is over.
      app.shutdown(tcp::socket::shutdown_send);
    };
    // Reading runs alongside writing. The echo service stops reading while its own write is
    // blocked, so sending all 3 MiB first could fill the buffers both ways and stall.
    auto reading = [&]() -> asio::awaitable<void> {
      std::vector<char> buffer(65536);
      for (;;) {
        boost::system::error_code ec;
        size_t n = co_await app.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        back.append(buffer.data(), n);
      }
    };
    co_await (writing() && reading());
    app.close();
  });
  EXPECT_FALSE(err) << err.message();
  // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of data.
  EXPECT_TRUE(back == sent) << back.size();
  EXPECT_GE(meter->snapshot().sentTotal, sent.size());
}

// Turned away for want of a slot before anything came back: the local
// connection goes back open, with what it had sent, for the relay; beyond
// what is kept, the try stays committed and the connection ends.
TEST_F(DirectClientTest, AFullHostingSideHandsTheConnectionBack) {
  struct Case {
    std::string name;
    size_t size;
    bool handedBack;
  };
  std::vector<Case> cases = {
      {"nothing sent", 0, true},
      {"a request", 5, true},
      {"more than is kept", kDirectUnansweredKeep + 1, false},
  };
  auto tls = generateQUICServerTLS();
  ASSERT_TRUE(tls);
  for (const auto& c : cases) {
    auto socket = DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(socket);
    auto host = QuicEndpoint::create(*socket);
    host->listen(tls->tls, directQuicSettings());
    asio::co_spawn(io, turnAway(host, c.size), asio::detached);
    auto r = reply();
    r.Service.Peer = DirectPeer{tls->protocol, tls->pin};
    r.Service.DirectCandidates = {DirectCandidate{"host", "udp", "127.0.0.1", int((*socket)->localEndpoint().port())}};
    std::string sent(c.size, 'q');
    bool ended = false;
    Error err = tryWith(r, [&](tcp::socket& app) -> asio::awaitable<void> {
      boost::system::error_code ec;
      co_await asio::async_write(app, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, ec));
      if (c.handedBack) co_return;
      char one;
      co_await app.async_read_some(asio::buffer(&one, 1), asio::redirect_error(asio::use_awaitable, ec));
      ended = ec == asio::error::eof || ec == asio::error::connection_reset;
    });
    auto* turnedAway = errorAs<DirectCapacityError>(err);
    if (c.handedBack) {
      ASSERT_NE(turnedAway, nullptr) << c.name << ": " << err.message();
      EXPECT_TRUE(turnedAway->unsent == sent) << c.name;
      EXPECT_TRUE(localOpenAfterTry) << c.name;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
      EXPECT_TRUE(ended) << c.name;
    }
    runAwait(io, host->shutdown());
    (*socket)->close();
  }
}

}  // namespace
}  // namespace halvern::testing
