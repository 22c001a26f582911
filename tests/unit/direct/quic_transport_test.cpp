// The QUIC layer's client and server against each other on loopback.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <ctime>
#include <sstream>

#include "direct/punch_probe.hpp"
#include "direct/quic_errors.hpp"
#include "direct/quic_library.hpp"
#include "quic_test_support.hpp"

namespace halvern::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Each test gets new sockets and endpoints from the base fixture's SetUp, while the server
// certificate is generated once and shared. The test bodies are coroutines, where the ASSERT
// macros do not compile because they use a plain return, so the bodies use EXPECT and leave with
// co_return.
class QuicTransportTest : public QuicPairTest {};

// The client uploads `up` pattern bytes on a new stream and ends it; the
// server reads them all, then answers with `down` bytes and ends its side.
asio::awaitable<void> uploadThenDownload(QuicConnection& client, QuicConnection& server, uint64_t up, uint64_t down) {
  auto clientStream = co_await client.openStream();
  EXPECT_TRUE(clientStream);
  if (!clientStream) co_return;
  // The peer learns of a stream with its first bytes.
  auto upload = [&]() -> asio::awaitable<void> {
    // writePattern returns an Error that is true on failure, so EXPECT_FALSE here means the write
    // succeeded.
    EXPECT_FALSE(co_await writePattern(**clientStream, up));
    (*clientStream)->closeSend();
  };
  // The answer starts after readPattern has seen the end of the upload. Without the closeSend in
  // upload, this side would go on waiting for more bytes and the download would never begin.
  auto serve = [&]() -> asio::awaitable<void> {
    auto stream = co_await server.acceptStream();
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    auto received = co_await readPattern(**stream);
    EXPECT_TRUE(received) << received.error().message();
    if (received) {
      EXPECT_EQ(*received, up);
    }
    EXPECT_FALSE(co_await writePattern(**stream, down));
    (*stream)->closeSend();
  };
  auto download = [&]() -> asio::awaitable<void> {
    auto received = co_await readPattern(**clientStream);
    EXPECT_TRUE(received) << received.error().message();
    if (received) {
      EXPECT_EQ(*received, down);
    }
  };
  // The three parts have to run together. Flow control parks a writer once the reader's window is
  // full, so awaiting the upload before starting the reader could hang on a large transfer.
  co_await (upload() && serve() && download());
}

TEST_F(QuicTransportTest, LargeTransfersBothWaysArriveByteForByte) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    EXPECT_TRUE(dialed) << dialed.error().message();
    if (!dialed) co_return;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    EXPECT_EQ((*accepted)->alpn(), "halvern-private/2");
    EXPECT_EQ((*dialed)->alpn(), "halvern-private/2");
    // That is 25165824 bytes up and 9437184 bytes down. The sizes differ, so a count taken from
    // the wrong direction would fail.
    co_await uploadThenDownload(**dialed, **accepted, 24 << 20, 9 << 20);
    (*dialed)->close(0, "");
    // close() only starts the close, so the body waits here until the connection has really ended.
    co_await (*dialed)->waitClosed();
  }));
}

// A client moves its connection to a new socket, twice (each move uses one
// of the server's spare connection IDs): the server follows it to the new
// address and both directions go on, byte for byte.
TEST_F(QuicTransportTest, AClientMovesItsConnectionToNewSockets) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    EXPECT_TRUE(dialed) << dialed.error().message();
    if (!dialed) co_return;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    // QUIC lets a client move only after the handshake is confirmed. This first transfer gets the
    // connection there before migrate is called.
    co_await uploadThenDownload(**dialed, **accepted, 1 << 20, 1 << 20);
    for (int move = 0; move < 2; ++move) {
      // Port 0 lets the system choose a free port, so the new socket's endpoint differs from that
      // of the socket the connection uses now, which is still open.
      auto fresh = DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::make_address("127.0.0.1"), 0));
      EXPECT_TRUE(fresh);
      if (!fresh) co_return;
      Error moved = (*dialed)->migrate(*fresh, serverAddress);
      EXPECT_FALSE(moved) << moved.message();
      co_await uploadThenDownload(**dialed, **accepted, 4 << 20, 4 << 20);
      // Both addresses are checked after the transfer, because the server learns the new one from
      // packets that arrive from it, not from the migrate call itself.
      EXPECT_EQ((*dialed)->localEndpoint(), (*fresh)->localEndpoint());
      EXPECT_EQ((*accepted)->remoteEndpoint(), (*fresh)->localEndpoint());
    }
    (*dialed)->close(0, "");
    co_await (*dialed)->waitClosed();
  }));
}

// A peer of another stack reads no more than about 1452 bytes of a datagram
// before it knows the connection: the handshake goes in datagrams of the
// standard 1200 bytes, also on loopback. Once it is done, packets grow on
// loopback past what other paths carry.
TEST_F(QuicTransportTest, HandshakeHasTheStandardSizeAndLaterPacketsGrowOnLoopback) {
  constexpr size_t kStandard = 1200, kOtherPaths = 1452;
  // The client dials the relay, which notes the size of each datagram in both directions and loses
  // nothing unless told to. It lives outside the coroutine so that its records can be read after
  // the connection has closed.
  LossyRelay relay(io, serverAddress);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(relay.address(), pinnedClient());
    EXPECT_TRUE(dialed) << dialed.error().message();
    if (!dialed) co_return;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    // Both directions need plenty of traffic, since each sender raises its own packet size and
    // both are checked below.
    co_await uploadThenDownload(**dialed, **accepted, 4 << 20, 4 << 20);
    (*dialed)->close(0, "");
    co_await (*dialed)->waitClosed();
  }));
  ASSERT_FALSE(relay.fromClient().empty());
  EXPECT_EQ(relay.fromClient().front().size, kStandard) << "the client's Initial is padded to the standard size";
  // The limit applies to a whole datagram that begins with a long header, even when further
  // packets follow inside it. Datagrams that begin with a short header may be larger, and the
  // largest one in each direction has to show that growth.
  for (const auto* seen : {&relay.fromClient(), &relay.fromServer()}) {
    size_t largest = 0;
    for (const auto& d : *seen) {
      if (d.longHeader) {
        EXPECT_LE(d.size, kStandard);
      }
      largest = std::max(largest, d.size);
    }
    EXPECT_GT(largest, kOtherPaths);
  }
}

// The code and reason are handed to the server's close and expected unchanged at the client. The
// reason points to a string literal, so it stays valid for the whole run.
struct CloseCase {
  uint64_t code;
  const char* reason;
};

class QuicCloseTest : public QuicPairTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(QuicCloseTest, PeerSeesApplicationCodeAndReason) {
  const CloseCase c = GetParam();
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    EXPECT_TRUE(dialed);
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    (*accepted)->close(c.code, c.reason);
    // A pending accept on the other side ends with the peer's close.
    auto stream = co_await (*dialed)->acceptStream();
    // The failed accept only shows that the connection is over. The details are read from
    // closeError(), which has to name an application close that came from the peer.
    EXPECT_FALSE(stream);
    auto* closed = errorAs<QuicCloseError>((*dialed)->closeError());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      EXPECT_EQ(closed->kind, QuicCloseError::Kind::Application);
      EXPECT_TRUE(closed->byPeer);
      EXPECT_EQ(closed->code, c.code);
      EXPECT_EQ(closed->reason, c.reason);
    }
  }));
}

INSTANTIATE_TEST_SUITE_P(Codes, QuicCloseTest,
                         ::testing::Values(CloseCase{0x101, "pre-auth capacity exhausted"},
                                           CloseCase{0x102, "authorization ended"}, CloseCase{0, ""}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                           // The name is built from the code in hex, so 0x101 becomes Code0x101.
                           // GoogleTest wants unique names made of letters, digits and
                           // underscores, so two cases with the same code would clash.
                           return "Code0x" + (std::ostringstream() << std::hex << info.param.code).str();
                         });

// Closing right after the last write must not lose what is still in flight;
// repeated over sequential dials from one client socket.
TEST_F(QuicTransportTest, CloseRightAfterLastWriteStillDeliversEverything) {
  // Each round sends 4194304 bytes, far more than one flight of packets, so much of it is likely
  // to be still unacknowledged when close is called.
  constexpr uint64_t kSize = 4 << 20;
  constexpr int kRounds = 6;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      auto dialed = co_await client->dial(serverAddress, pinnedClient());
      EXPECT_TRUE(dialed);
      if (!dialed) co_return;
      // The sender ends the stream and closes the connection without waiting for anything in
      // between. Delivering what is still queued is therefore left entirely to close.
      auto sender = [&]() -> asio::awaitable<void> {
        auto stream = co_await (*dialed)->openStream();
        EXPECT_FALSE(co_await writePattern(**stream, kSize));
        (*stream)->closeSend();
        (*dialed)->close(0, "");
      };
      auto receiver = [&]() -> asio::awaitable<void> {
        auto accepted = co_await server->accept();
        auto stream = co_await (*accepted)->acceptStream();
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        // A close that overtook the data would show up here as an error or as a short count.
        auto received = co_await readPattern(**stream);
        EXPECT_TRUE(received) << "round " << round << ": " << received.error().message();
        if (received) {
          EXPECT_EQ(*received, kSize) << "round " << round;
        }
      };
      co_await (sender() && receiver());
      // Waiting here keeps the rounds sequential: the next dial starts once this connection has
      // fully ended.
      co_await (*dialed)->waitClosed();
    }
  }));
  // After the last wait no connection may remain registered, which shows that each round's
  // connection was removed from the client endpoint.
  EXPECT_EQ(client->connectionCount(), 0u);
}

// Everything written has been acknowledged before the stream's end goes out,
// so the close must wait for the end itself: when the packets carrying it
// are lost, the end is sent again and the reader still sees a clean end of
// the stream. When nothing gets through any more, the drain time limit ends
// the wait.
struct LostEndCase {
  // This becomes part of the test's name, so it must be unique and free of spaces.
  const char* name;
  size_t lost;  // datagrams from the writer lost once the end is due
  // Bounds how long close may wait for the acknowledgement. The 10 s cases leave room for the end
  // to be sent again, and 300 ms keeps the hopeless case short.
  std::chrono::milliseconds drainTimeout;
  // When false, the reader side stops after the accept, because waiting for the end of the stream
  // would not succeed.
  bool endArrives;
};

class QuicLostEndTest : public QuicPairTest, public ::testing::WithParamInterface<LostEndCase> {};

TEST_P(QuicLostEndTest, CloseWaitsUntilTheEndIsAcknowledged) {
  const LostEndCase c = GetParam();
  constexpr uint64_t kSize = 256 << 10;
  LossyRelay relay(io, serverAddress);
  QuicSettings settings;
  settings.drainTimeout = c.drainTimeout;
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(relay.address(), pinnedClient(), settings);
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    auto sender = [&]() -> asio::awaitable<void> {
      auto stream = co_await (*dialed)->openStream();
      EXPECT_FALSE(co_await writePattern(**stream, kSize));
      // Wait until every byte is acknowledged: what goes out next carries the end.
      auto until = std::chrono::steady_clock::now() + 30s;
      // Each pass yields to the event loop so that acknowledgements can be read; a plain busy loop
      // would block them. The deadline turns a stall into a failed check below instead of a hung
      // test.
      while ((*stream)->unacknowledged() > 0 && std::chrono::steady_clock::now() < until) {
        co_await asio::post(asio::use_awaitable);
      }
      EXPECT_EQ((*stream)->unacknowledged(), 0u);
      // The losses are armed only now that all the data is acknowledged, so no payload byte can be
      // among the dropped datagrams. Arming them earlier would test the resending of data rather
      // than of the end.
      relay.loseFromClient(c.lost);
      (*stream)->closeSend();
      (*dialed)->close(0x101, "done");
      co_await (*dialed)->waitClosed();
      // The local side records its own code with byPeer false in all the cases, also when the
      // drain time limit is what ended the wait.
      auto* closed = errorAs<QuicCloseError>((*dialed)->closeError());
      EXPECT_NE(closed, nullptr);
      if (closed) {
        EXPECT_FALSE(closed->byPeer);
        EXPECT_EQ(closed->code, 0x101u);
      }
    };
    auto receiver = [&]() -> asio::awaitable<void> {
      auto accepted = co_await server->accept();
      EXPECT_TRUE(accepted);
      // If nothing gets through, neither the end of the stream nor the close reaches this side, so
      // it leaves here and lets the sender finish alone.
      if (!accepted || !c.endArrives) co_return;
      auto stream = co_await (*accepted)->acceptStream();
      EXPECT_TRUE(stream);
      if (!stream) co_return;
      auto received = co_await readPattern(**stream);
      EXPECT_TRUE(received) << received.error().message();
      if (received) {
        EXPECT_EQ(*received, kSize);
      }
      co_await (*accepted)->waitClosed();
      // The close code has to arrive as well, after the reader has seen the complete stream.
      auto* closed = errorAs<QuicCloseError>((*accepted)->closeError());
      EXPECT_NE(closed, nullptr);
      if (closed) {
        EXPECT_TRUE(closed->byPeer);
        EXPECT_EQ(closed->code, 0x101u);
      }
    };
    co_await (sender() && receiver());
  }));
  // The smaller of the two numbers is 1 for losses of 1, 3 and SIZE_MAX alike, so the check asks
  // for at least one dropped datagram. Without it, a relay that lost nothing would let the test
  // pass for the wrong reason.
  EXPECT_GE(relay.lost(), std::min<size_t>(c.lost, 1));
}

// The relay counts its losses down one datagram at a time, so SIZE_MAX never runs out in practice
// and means that all later datagrams from the client are lost.
INSTANTIATE_TEST_SUITE_P(Losses, QuicLostEndTest,
                         ::testing::Values(LostEndCase{"EndLostOnce", 1, 10s, true},
                                           LostEndCase{"EndLostThrice", 3, 10s, true},
                                           LostEndCase{"NothingGetsThrough", SIZE_MAX, 300ms, false}),
                         [](const ::testing::TestParamInfo<LostEndCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(QuicTransportTest, ExporterAgreesOnBothEndsAndDependsOnContext) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    auto accepted = co_await server->accept();
    EXPECT_TRUE(dialed && accepted);
    // Each end derives the value from its own side of the connection, and nothing is sent to
    // compare them. Equal IDs must give equal bytes, and a change in either ID must give different
    // ones.
    auto clientEKM = directExporter(**dialed, "attempt-1", "svc-a");
    auto serverEKM = directExporter(**accepted, "attempt-1", "svc-a");
    auto otherService = directExporter(**accepted, "attempt-1", "svc-b");
    // The zero byte separates the IDs: moving a character across must matter.
    auto shifted = directExporter(**accepted, "attempt-1s", "vc-a");
    EXPECT_TRUE(clientEKM && serverEKM && otherService && shifted);
    EXPECT_EQ(clientEKM->size(), 32u);
    EXPECT_EQ(*clientEKM, *serverEKM);
    EXPECT_NE(*serverEKM, *otherService);
    // Simply joined, both pairs would read "attempt-1svc-a" and give the same value.
    EXPECT_NE(*serverEKM, *shifted);
    // The proof depends on the shared secret as well as the exported bytes: both ends agree with
    // the same secret, and a different secret on one end has to break the match.
    EXPECT_EQ(directProof("secret", *clientEKM, "attempt-1", "svc-a"),
              directProof("secret", *serverEKM, "attempt-1", "svc-a"));
    EXPECT_NE(directProof("secret", *clientEKM, "attempt-1", "svc-a"),
              directProof("other", *serverEKM, "attempt-1", "svc-a"));
  }));
}

TEST_F(QuicTransportTest, WrongPinFailsTheDialAsAPinRefusal) {
  // Only the pin of this second identity is used. The server keeps presenting its own certificate,
  // so the handshake is normal except that the pin does not match.
  auto other = generateQUICServerTLS();
  ASSERT_TRUE(other);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto tls = pinnedDirectTLS(other->pin);
    EXPECT_TRUE(tls);
    auto dialed = co_await client->dial(serverAddress, *tls);
    EXPECT_FALSE(dialed);
    if (!dialed) {
      EXPECT_EQ(dialed.error().message(), "direct peer SPKI pin mismatch");
      // The error keeps its type on the way out of dial, so a caller can recognise a pin refusal
      // without comparing text.
      EXPECT_NE(errorAs<PinRefusedError>(dialed.error()), nullptr);
    }
  }));
}

TEST_F(QuicTransportTest, AClientWithoutACertificateCheckIsRefused) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    QuicClientTLS unchecked = pinnedClient();
    // Only the callback is removed. Pin and protocol settings stay as in a working client, so the
    // refusal can be put down to the missing check.
    unchecked.verifyPeer = nullptr;
    auto dialed = co_await client->dial(serverAddress, unchecked);
    EXPECT_FALSE(dialed);
    if (!dialed) {
      EXPECT_EQ(dialed.error().message(), "quic client has no certificate check");
    }
  }));
}

// A leaf with the pinned key, signed by a throw-away CA, followed by the CA:
// a well-formed chain of two, which the pinned check must still refuse.
std::string chainOfTwo(const std::string& leafKeyPEM) {
  // The export allocates the buffer on GnuTLS's side, so the text is copied out first and the
  // buffer is then given back through the matching free function.
  auto pem = [](gnutls_x509_crt_t crt) {
    gnutls_datum_t out{};
    quic::gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out);
    std::string text(reinterpret_cast<char*>(out.data), out.size);
    freeGnutlsMemory(out.data);
    return text;
  };
  // Fills in what both certificates need before signing. Version 3 is required for the extensions
  // the CA gets later, and a start one minute in the past keeps the certificate from counting as
  // not yet valid. The signature covers all these fields, so changing one after signing would
  // invalidate it.
  auto prepare = [](gnutls_x509_crt_t crt, const char* name, unsigned char serial) {
    time_t now = time(nullptr);
    quic::gnutls_x509_crt_set_version(crt, 3);
    quic::gnutls_x509_crt_set_serial(crt, &serial, 1);
    quic::gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name, unsigned(strlen(name)));
    quic::gnutls_x509_crt_set_activation_time(crt, now - 60);
    quic::gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  };
  gnutls_x509_privkey_t caKey, leafKey;
  gnutls_x509_crt_t ca, leaf;
  quic::gnutls_x509_privkey_init(&caKey);
  // GNUTLS_CURVE_TO_BITS passes a named curve through the argument that otherwise holds a key
  // size.
  quic::gnutls_x509_privkey_generate(caKey, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  quic::gnutls_x509_privkey_init(&leafKey);
  // gnutls_datum_t has a non-const data pointer, hence the cast; the import does not modify the
  // text.
  gnutls_datum_t keyDatum{reinterpret_cast<unsigned char*>(const_cast<char*>(leafKeyPEM.data())),
                          unsigned(leafKeyPEM.size())};
  quic::gnutls_x509_privkey_import(leafKey, &keyDatum, GNUTLS_X509_FMT_PEM);
  quic::gnutls_x509_crt_init(&ca);
  prepare(ca, "Test CA", 1);
  quic::gnutls_x509_crt_set_key(ca, caKey);
  // Marks the certificate as a CA; -1 sets no limit on the length of the path below it.
  quic::gnutls_x509_crt_set_basic_constraints(ca, 1, -1);
  quic::gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN);
  // Subject and issuer are the same certificate here, which makes the CA self-signed. This has to
  // follow the extensions above, because the signature covers them.
  quic::gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA256, 0);
  quic::gnutls_x509_crt_init(&leaf);
  prepare(leaf, "Leaf", 2);
  // The leaf carries the server's real key, so its pin matches and the length of the chain is what
  // remains to be refused.
  quic::gnutls_x509_crt_set_key(leaf, leafKey);
  quic::gnutls_x509_crt_sign2(leaf, ca, caKey, GNUTLS_DIG_SHA256, 0);
  // The leaf goes first, as TLS expects the server's own certificate at the head of the list.
  std::string chain = pem(leaf) + pem(ca);
  quic::gnutls_x509_crt_deinit(leaf);
  quic::gnutls_x509_crt_deinit(ca);
  quic::gnutls_x509_privkey_deinit(leafKey);
  quic::gnutls_x509_privkey_deinit(caKey);
  return chain;
}

TEST_F(QuicTransportTest, ChainOfTwoCertificatesIsRefused) {
  auto chained = quicServerTLSFromPEM(chainOfTwo(serverTLS()->keyPEM), serverTLS()->keyPEM, {"halvern-private/2"});
  ASSERT_TRUE(chained) << chained.error().message();
  // SetUp already called listen with the normal certificate. This second call makes the dial below
  // meet the chained one.
  server->listen(*chained, serverSettings);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    EXPECT_FALSE(dialed);
    if (!dialed) {
      // The message differs from that of a pin mismatch, which shows that a matching leaf key does
      // not excuse the extra certificate.
      EXPECT_EQ(dialed.error().message(), "direct peer sent an invalid certificate chain");
    }
  }));
}

TEST_F(QuicTransportTest, AlpnIsEnforcedOnBothSides) {
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    // A client that offers only another protocol is refused by the server.
    QuicClientTLS h3 = pinnedClient();
    // The pin stays correct, so the certificate passes and the protocol list is the only thing to
    // disagree about.
    h3.alpn = {"h3"};
    auto dialed = co_await client->dial(serverAddress, h3);
    EXPECT_FALSE(dialed);
    auto* closed = errorAs<QuicCloseError>(dialed.error());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      EXPECT_TRUE(closed->byPeer);
      // QUIC reports a TLS alert as 0x100 plus the alert number; this alert is 120, or 0x78, which
      // gives 0x178.
      EXPECT_EQ(closed->code, 0x178u);  // CRYPTO_ERROR with no_application_protocol
    }
    // A server that speaks only another protocol is refused by our client.
    auto other = quicServerTLSFromPEM(serverTLS()->certificatePEM, serverTLS()->keyPEM, {"h3"});
    EXPECT_TRUE(other);
    // The certificate and key are the usual ones, so the client's pin still matches and this
    // second refusal comes from the protocol too.
    server->listen(*other, serverSettings);
    auto refused = co_await client->dial(serverAddress, pinnedClient());
    EXPECT_FALSE(refused);
  }));
}

TEST_F(QuicTransportTest, HandshakeThatNeverCompletesTimesOut) {
  // Keeping the port bound matters: a datagram to a closed loopback port can draw an ICMP error,
  // while this socket takes the packets and stays silent.
  auto silent = openSocket();  // bound, but nobody answers
  UdpEndpoint target(asio::ip::address_v4::loopback(), silent->localEndpoint().port());
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    QuicSettings settings;
    settings.handshakeTimeout = 300ms;
    auto dialed = co_await client->dial(target, pinnedClient(), settings);
    EXPECT_FALSE(dialed);
    auto* closed = errorAs<QuicCloseError>(dialed.error());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      // The kind sets this apart from an idle timeout, which concerns a connection that was
      // already established.
      EXPECT_EQ(closed->kind, QuicCloseError::Kind::HandshakeTimeout);
    }
  }));
  silent->close();
}

TEST_F(QuicTransportTest, PeerThatVanishesEndsInIdleTimeout) {
  // SetUp has already started listening with the old settings, so the shorter limit needs the new
  // listen call to take effect.
  serverSettings.maxIdleTimeout = 400ms;
  server->listen(serverTLS()->tls, serverSettings);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    auto accepted = co_await server->accept();
    EXPECT_TRUE(dialed && accepted);
    // Closing the socket underneath the connection keeps any close message from being sent, which
    // leaves the server's idle limit to end its side.
    clientSocket->close();  // the client disappears without a word
    co_await (*accepted)->waitClosed();
    auto* closed = errorAs<QuicCloseError>((*accepted)->closeError());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      EXPECT_EQ(closed->kind, QuicCloseError::Kind::IdleTimeout);
    }
  }));
}

// A stream that stays quiet for several idle limits: with keep-alive PINGs
// the connection lives and carries bytes both ways afterwards; without them
// the idle limit ends it. Either way a peer that has gone is noticed.
struct QuietCase {
  const char* name;
  // Zero turns the pings off. At 200 ms about five fit into the idle limit of 1 s, so a single
  // late one does no harm.
  std::chrono::milliseconds keepAlive;
  // Whether both ends are still open after the quiet period.
  bool lives;
};

class QuicQuietStreamTest : public QuicPairTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuicQuietStreamTest, KeepAliveHoldsAQuietStreamButNotAVanishedPeer) {
  const QuietCase c = GetParam();
  QuicSettings settings;
  settings.maxIdleTimeout = 1s;
  settings.keepAliveInterval = c.keepAlive;
  server->listen(serverTLS()->tls, settings);
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient(), settings);
    EXPECT_TRUE(dialed);
    if (!dialed) co_return;
    auto accepted = co_await server->accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto clientStream = co_await (*dialed)->openStream();
    EXPECT_TRUE(clientStream);
    if (!clientStream) co_return;
    // The server learns of the stream from its first byte, so without this write the acceptStream
    // below would keep waiting.
    EXPECT_FALSE(co_await (*clientStream)->write("a"));
    auto serverStream = co_await (*accepted)->acceptStream();
    EXPECT_TRUE(serverStream);
    if (!serverStream) co_return;
    std::string got(1, '\0');
    // Sends one byte and reads it at the other end into the shared buffer. Each call needs a
    // letter different from the one before, or a leftover byte in the buffer could pass for a new
    // one.
    auto exchange = [&got](QuicStream& from, QuicStream& to, std::string_view byte) -> asio::awaitable<bool> {
      if (co_await from.write(byte)) co_return false;
      auto n = co_await to.readFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
      co_return n&&* n == 1 && got == byte;
    };
    auto n = co_await (*serverStream)->readFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
    EXPECT_TRUE(n && got == "a");

    // Four idle limits are 4 s without stream data, long enough for a connection without pings to
    // end on both sides.
    asio::steady_timer quiet(io, 4 * settings.maxIdleTimeout);
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_EQ((*dialed)->isClosed(), !c.lives);
    EXPECT_EQ((*accepted)->isClosed(), !c.lives);
    if (c.lives) {
      EXPECT_TRUE(co_await exchange(**serverStream, **clientStream, "b"));
      EXPECT_TRUE(co_await exchange(**clientStream, **serverStream, "c"));
    }

    // With pings on, the server goes on sending its own after this, but nobody answers. They must
    // not count as signs of life, or the connection would never end.
    clientSocket->close();  // the client disappears without a word
    co_await (*accepted)->waitClosed();
    auto* closed = errorAs<QuicCloseError>((*accepted)->closeError());
    EXPECT_NE(closed, nullptr);
    if (closed) {
      EXPECT_EQ(closed->kind, QuicCloseError::Kind::IdleTimeout);
    }
  }));
}

INSTANTIATE_TEST_SUITE_P(KeepAlive, QuicQuietStreamTest,
                         ::testing::Values(QuietCase{"WithPings", 200ms, true}, QuietCase{"WithoutPings", 0ms, false}),
                         [](const ::testing::TestParamInfo<QuietCase>& info) { return std::string(info.param.name); });

// STUN and punch probes share the socket with a running QUIC connection,
// and garbage does not disturb it.
TEST_F(QuicTransportTest, SharedSocketServesStunAndProbesBesideQuic) {
  std::vector<std::string> seenByServer;
  serverSocket->setForeignHandler([&](const UdpEndpoint& from, std::span<const uint8_t> datagram) {
    seenByServer.emplace_back(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    // STUN datagrams are sent back so that the client can count them, which tests the sharing of
    // the socket in both directions. Probes are only recorded.
    if (classifyDatagram(datagram) == DatagramKind::Stun) serverSocket->sendTo(from, datagram);  // an "answer"
  });
  int stunAnswers = 0;
  clientSocket->setForeignHandler([&](const UdpEndpoint&, std::span<const uint8_t> datagram) {
    if (classifyDatagram(datagram) == DatagramKind::Stun) ++stunAnswers;
  });
  // Twenty bytes make a complete STUN header without attributes, and bytes 4 to 7 hold the fixed
  // cookie that marks it as STUN.
  std::vector<uint8_t> stun(20, 0);
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  std::vector<uint8_t> probe(kPunchProbe.begin(), kPunchProbe.end());
  ASSERT_TRUE(run([&]() -> asio::awaitable<void> {
    auto dialed = co_await client->dial(serverAddress, pinnedClient());
    auto accepted = co_await server->accept();
    EXPECT_TRUE(dialed && accepted);
    auto stream = co_await (*dialed)->openStream();
    auto transfer = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(co_await writePattern(**stream, 2 << 20));
      (*stream)->closeSend();
    };
    auto interfere = [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> garbage(1300);
      for (int i = 0; i < 20; ++i) {
        clientSocket->sendTo(serverAddress, stun);
        clientSocket->sendTo(serverAddress, probe);
        fillPattern(garbage, uint64_t(i) * 7);
        // With i from 0 to 19 the first byte runs from 0x40 to 0x53, so the high bit stays clear
        // and the packet keeps its short header form.
        garbage[0] = uint8_t(0x40 | i);  // short header, unknown connection ID
        clientSocket->sendTo(serverAddress, garbage);
        garbage[0] = 0xC0;  // long header, nonsense
        clientSocket->sendTo(serverAddress, garbage);
        // Yielding after each group of four datagrams spreads the noise over the running transfer
        // and lets the sockets be read in between.
        co_await asio::post(asio::use_awaitable);
      }
    };
    auto receive = [&]() -> asio::awaitable<void> {
      auto incoming = co_await (*accepted)->acceptStream();
      auto received = co_await readPattern(**incoming);
      EXPECT_TRUE(received);
      if (received) {
        EXPECT_EQ(*received, uint64_t(2 << 20));
      }
      // Answers that were sent are in the client's socket by now; let it read them.
      while (stunAnswers < 20) co_await asio::post(asio::use_awaitable);
    };
    co_await (transfer() && interfere() && receive());
  }));
  EXPECT_EQ(std::count(seenByServer.begin(), seenByServer.end(), std::string(kPunchProbe)), 20);
  // Twenty rounds with one STUN datagram and one probe each make 40. The 40 garbage datagrams look
  // like QUIC and must not reach this handler, or the count would be higher.
  EXPECT_EQ(seenByServer.size(), 40u);
  EXPECT_EQ(stunAnswers, 20);
}

TEST(DatagramClassifyTest, TellsStunProbesAndQuicApart) {
  struct Case {
    std::vector<uint8_t> datagram;
    DatagramKind kind;
  };
  std::vector<uint8_t> stun(20, 0);
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  // One byte short of the 20-byte header, so the cookie alone is not enough to count as STUN.
  std::vector<uint8_t> shortStun(stun.begin(), stun.begin() + 19);
  std::vector<uint8_t> probe(kPunchProbe.begin(), kPunchProbe.end());
  // The plain probe has to match exactly; with one byte added it is left to QUIC.
  std::vector<uint8_t> longerProbe = probe;
  longerProbe.push_back('!');
  std::string signedProbe = authenticatedPunchProbe("att", "secret", PunchSender::Hosting);
  std::vector<uint8_t> authenticated(signedProbe.begin(), signedProbe.end());
  // The authenticated probe also needs its full length. The classifier is given no secret, so it
  // cannot check the MAC; that is left to whoever receives the probe.
  std::vector<uint8_t> shortAuthenticated(authenticated.begin(), authenticated.end() - 1);
  std::vector<uint8_t> quicLike(1200, 0);
  quicLike[0] = 0x40;  // greased fixed bit cleared would still be QUIC
  // QUIC is the answer for whatever matches neither of the other kinds, including an empty
  // datagram, so the classifier must cope with a size of zero.
  const Case cases[] = {{stun, DatagramKind::Stun},
                        {shortStun, DatagramKind::Quic},
                        {probe, DatagramKind::PunchProbe},
                        {longerProbe, DatagramKind::Quic},
                        {authenticated, DatagramKind::PunchProbe},
                        {shortAuthenticated, DatagramKind::Quic},
                        {quicLike, DatagramKind::Quic},
                        {{}, DatagramKind::Quic}};
  for (const auto& c : cases) {
    EXPECT_EQ(classifyDatagram(c.datagram), c.kind) << "size " << c.datagram.size();
  }
}

}  // namespace
}  // namespace halvern::testing
