// Fuzzes what a listening QUIC endpoint does with the contents of a client
// Initial packet. The input is the packet's plaintext (its frames); the
// harness protects it as a client does (RFC 9001, 5: keys from the fixed
// destination connection ID, AES-128-GCM for the payload, AES-128 for the
// header), pads it with PADDING frames to the 1200 bytes an Initial needs and
// sends it over loopback. So every input gets past decryption and reaches the
// frame decoder, the CRYPTO stream and the TLS handshake behind it, which
// quic_datagram_fuzz's random bytes never do.
//
// Each input gets an endpoint of its own (on the same socket), so no
// connection made by one input sees the next one. tests/fuzz/make_quic_initial_seeds.py
// writes the seeds (a ClientHello in a CRYPTO frame, PING, ACK, ...).
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "direct/datagram_socket.hpp"
#include "direct/direct_tls.hpp"
#include "direct/quic_endpoint.hpp"

namespace {

using namespace halvern;
namespace asio = boost::asio;

// RFC 9001, appendix A: its destination connection ID and the client keys it
// gives, checked once so a broken key derivation cannot go unnoticed.
constexpr std::string_view kDcidHex = "8394c8f03e515708";
constexpr std::string_view kClientKeyHex = "1f369613dd76d5467730efcbe3b1a22d";
constexpr std::string_view kClientIvHex = "fa044b2f42a3fd3b46fb255c";
constexpr std::string_view kClientHpHex = "9f50449e04a0e810283a1e9933adedd2";
// The source connection ID; the seeds' ClientHello names it in its transport
// parameters (initial_source_connection_id), as the server checks.
constexpr std::string_view kScidHex = "5c1d5c1d5c1d5c1d";
constexpr std::string_view kInitialSaltHex = "38762cf7f55934b34d179ae6a4c80cadccbb7f0a";

constexpr size_t kMinDatagram = 1200;
constexpr size_t kTagSize = 16;
// The header's Length field is a two-byte variable-length integer.
constexpr size_t kMaxPlaintext = 16000;

std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

void require(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "quic_initial_fuzz: %s\n", what);
    abort();
  }
}

// HKDF-Expand-Label (RFC 8446, 7.1) with an empty context, for lengths up to
// one SHA-256 block.
std::string expandLabel(const std::string& secret, std::string_view label, size_t length) {
  std::string full = "tls13 " + std::string(label);
  std::string info;
  info += static_cast<char>(length >> 8);
  info += static_cast<char>(length & 0xff);
  info += static_cast<char>(full.size());
  info += full;
  info += '\0';
  info += '\x01';
  return hmacSHA256(secret, info).substr(0, length);
}

struct InitialKeys {
  std::string key, iv, hp;

  explicit InitialKeys(const std::string& dcid) {
    std::string initialSecret = hmacSHA256(unhex(kInitialSaltHex), dcid);  // HKDF-Extract
    std::string clientSecret = expandLabel(initialSecret, "client in", 32);
    key = expandLabel(clientSecret, "quic key", 16);
    iv = expandLabel(clientSecret, "quic iv", 12);
    hp = expandLabel(clientSecret, "quic hp", 16);
  }
};

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// AES-128-GCM of the plaintext with the header as associated data; the tag
// follows the ciphertext.
std::vector<uint8_t> seal(const InitialKeys& keys, const std::string& nonce, const std::vector<uint8_t>& header,
                          const std::vector<uint8_t>& plaintext) {
  CipherContext c;
  std::vector<uint8_t> out(plaintext.size() + kTagSize);
  int n = 0;
  require(EVP_EncryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, reinterpret_cast<const uint8_t*>(keys.key.data()),
                             reinterpret_cast<const uint8_t*>(nonce.data())) == 1,
          "gcm init");
  require(EVP_EncryptUpdate(c.ctx, nullptr, &n, header.data(), int(header.size())) == 1, "gcm aad");
  require(EVP_EncryptUpdate(c.ctx, out.data(), &n, plaintext.data(), int(plaintext.size())) == 1, "gcm update");
  require(EVP_EncryptFinal_ex(c.ctx, out.data() + n, &n) == 1, "gcm final");
  require(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), out.data() + plaintext.size()) == 1,
          "gcm tag");
  return out;
}

// The header protection mask: AES-128-ECB of the 16-byte sample.
std::vector<uint8_t> headerMask(const InitialKeys& keys, const uint8_t* sample) {
  CipherContext c;
  std::vector<uint8_t> mask(32);
  int n = 0;
  require(EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const uint8_t*>(keys.hp.data()),
                             nullptr) == 1,
          "ecb init");
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  require(EVP_EncryptUpdate(c.ctx, mask.data(), &n, sample, 16) == 1, "ecb update");
  return mask;
}

// A protected client Initial (packet number 0, four bytes) carrying the
// plaintext, padded so that the datagram is at least 1200 bytes.
std::vector<uint8_t> protectInitial(const InitialKeys& keys, const std::string& dcid, const std::string& scid,
                                    const uint8_t* data, size_t size) {
  constexpr size_t kPnLength = 4;
  std::vector<uint8_t> header = {0xc0 | (kPnLength - 1), 0, 0, 0, 1};
  header.push_back(uint8_t(dcid.size()));
  header.insert(header.end(), dcid.begin(), dcid.end());
  header.push_back(uint8_t(scid.size()));
  header.insert(header.end(), scid.begin(), scid.end());
  header.push_back(0);  // no token
  size_t fixed = header.size() + 2 + kPnLength + kTagSize;
  std::vector<uint8_t> plaintext(data, data + std::min(size, kMaxPlaintext));
  if (fixed + plaintext.size() < kMinDatagram) plaintext.resize(kMinDatagram - fixed, 0);
  size_t length = kPnLength + plaintext.size() + kTagSize;
  header.push_back(uint8_t(0x40 | (length >> 8)));
  header.push_back(uint8_t(length & 0xff));
  size_t pnOffset = header.size();
  header.insert(header.end(), kPnLength, 0);

  std::string nonce = keys.iv;  // packet number 0: the IV itself
  std::vector<uint8_t> packet = header;
  auto sealed = seal(keys, nonce, header, plaintext);
  packet.insert(packet.end(), sealed.begin(), sealed.end());
  auto mask = headerMask(keys, packet.data() + pnOffset + 4);
  packet[0] ^= mask[0] & 0x0f;
  for (size_t i = 0; i < kPnLength; ++i) packet[pnOffset + i] ^= mask[1 + i];
  return packet;
}

struct Harness {
  asio::io_context io;
  std::string dcid = unhex(kDcidHex);
  std::string scid = unhex(kScidHex);
  InitialKeys keys{dcid};
  Result<DirectServerTLS> tls = generateQUICServerTLS();
  std::shared_ptr<DatagramSocket> serverSocket;
  std::shared_ptr<DatagramSocket> sender;
  UdpEndpoint target;

  Harness() {
    require(hexEncode(keys.key) == kClientKeyHex && hexEncode(keys.iv) == kClientIvHex &&
                hexEncode(keys.hp) == kClientHpHex,
            "initial keys differ from RFC 9001, appendix A");
    require(tls.ok(), "server certificate");
    serverSocket = *DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    sender = *DatagramSocket::open(io.get_executor(), UdpEndpoint(asio::ip::address_v4::loopback(), 0));
    target = UdpEndpoint(asio::ip::address_v4::loopback(), serverSocket->localEndpoint().port());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  auto& io = harness.io;
  // A new endpoint takes the socket's datagrams over from the last one.
  auto server = QuicEndpoint::create(harness.serverSocket);
  QuicSettings settings;
  settings.handshakeTimeout = std::chrono::milliseconds(50);
  server->listen(harness.tls->tls, settings);

  harness.sender->sendTo(harness.target, protectInitial(harness.keys, harness.dcid, harness.scid, data, size));
  // Loopback delivers at once: handle the datagram and whatever it set off
  // now, leaving only timers (retransmission, handshake time-out) pending.
  while (io.poll() > 0) {
  }
  // Ending the endpoint ends its connections at once; let them finish.
  server.reset();
  while (io.poll() > 0) {
  }
  return 0;
}
