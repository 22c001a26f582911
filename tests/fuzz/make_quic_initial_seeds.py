#!/usr/bin/env python3
"""Writes the seeds of quic_initial_fuzz: plaintext frames of a client Initial.

The ClientHello is TLS 1.3 as a QUIC client sends it: x25519 key share,
AES-128-GCM, the direct protocol's ALPN and transport parameters whose
initial_source_connection_id is the harness's source connection ID, so the
server answers it with its own handshake flight.

With the cryptography package (python3-cryptography) it also writes seeds of
quic_datagram_fuzz: the same Initials protected as a client sends them, in
that target's length-prefixed form, so its mutations start from datagrams the
server decrypts.

Usage: tests/fuzz/make_quic_initial_seeds.py
(writes tests/fuzz/seeds/quic_initial_fuzz and tests/fuzz/seeds/quic_datagram_fuzz)
"""
import hashlib
import hmac
import os
import struct

SCID = bytes.fromhex("5c1d5c1d5c1d5c1d")  # kScidHex in quic_initial_fuzz.cpp
ALPN = b"halvern-private/2"
# RFC 8448's client x25519 public key: a valid curve point.
KEY_SHARE = bytes.fromhex("99381de560e4bd43d23d8e435a7dbafeb3c06e51c13cae4d5413691e529aaf2c")
RANDOM = bytes(range(32))


def varint(n):
    if n < 0x40:
        return bytes([n])
    if n < 0x4000:
        return struct.pack(">H", 0x4000 | n)
    if n < 0x40000000:
        return struct.pack(">I", 0x80000000 | n)
    return struct.pack(">Q", 0xC000000000000000 | n)


def u16(n):
    return struct.pack(">H", n)


def vec8(b):
    return bytes([len(b)]) + b


def vec16(b):
    return u16(len(b)) + b


def extension(kind, body):
    return u16(kind) + vec16(body)


def transport_parameter(kind, value):
    return varint(kind) + varint(len(value)) + value


def client_hello():
    params = b"".join([
        transport_parameter(0x01, varint(30000)),        # max_idle_timeout
        transport_parameter(0x04, varint(1 << 20)),      # initial_max_data
        transport_parameter(0x05, varint(1 << 18)),      # initial_max_stream_data_bidi_local
        transport_parameter(0x06, varint(1 << 18)),      # initial_max_stream_data_bidi_remote
        transport_parameter(0x08, varint(16)),           # initial_max_streams_bidi
        transport_parameter(0x0F, SCID),                 # initial_source_connection_id
    ])
    extensions = b"".join([
        extension(10, vec16(u16(0x001D))),                                    # supported_groups: x25519
        extension(13, vec16(u16(0x0804) + u16(0x0403) + u16(0x0805))),        # signature_algorithms
        extension(16, vec16(vec8(ALPN))),                                      # ALPN
        extension(43, vec8(u16(0x0304))),                                      # supported_versions: TLS 1.3
        extension(45, vec8(b"\x01")),                                          # psk_key_exchange_modes
        extension(51, vec16(u16(0x001D) + vec16(KEY_SHARE))),                  # key_share
        extension(0x39, params),                                               # quic_transport_parameters
    ])
    body = (u16(0x0303) + RANDOM + vec8(b"") + vec16(u16(0x1301) + u16(0x1302) + u16(0x1303)) +
            vec8(b"\x00") + vec16(extensions))
    return bytes([1]) + struct.pack(">I", len(body))[1:] + body


def crypto(offset, data):
    return b"\x06" + varint(offset) + varint(len(data)) + data


# RFC 9001, appendix A: the destination connection ID whose keys it lists.
DCID = bytes.fromhex("8394c8f03e515708")
INITIAL_SALT = bytes.fromhex("38762cf7f55934b34d179ae6a4c80cadccbb7f0a")


def expand_label(secret, label, length):
    full = b"tls13 " + label
    info = u16(length) + vec8(full) + b"\x00"
    return hmac.new(secret, info + b"\x01", hashlib.sha256).digest()[:length]


def protect_initial(payload, dcid=DCID, scid=SCID, pn=0):
    """A client Initial carrying payload, padded to a 1200-byte datagram (as quic_initial_fuzz does)."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    initial = hmac.new(INITIAL_SALT, dcid, hashlib.sha256).digest()
    client = expand_label(initial, b"client in", 32)
    key, iv, hp = (expand_label(client, b"quic key", 16), expand_label(client, b"quic iv", 12),
                   expand_label(client, b"quic hp", 16))
    if dcid == DCID:
        assert key.hex() == "1f369613dd76d5467730efcbe3b1a22d" and iv.hex() == "fa044b2f42a3fd3b46fb255c"
        assert hp.hex() == "9f50449e04a0e810283a1e9933adedd2"
    header = b"\xc3\x00\x00\x00\x01" + vec8(dcid) + vec8(scid) + b"\x00"
    fixed = len(header) + 2 + 4 + 16
    payload = payload + bytes(max(0, 1200 - fixed - len(payload)))
    header += struct.pack(">H", 0x4000 | (4 + len(payload) + 16))
    pn_offset = len(header)
    header += struct.pack(">I", pn)
    nonce = (int.from_bytes(iv, "big") ^ pn).to_bytes(12, "big")
    packet = bytearray(header + AESGCM(key).encrypt(nonce, payload, header))
    encryptor = Cipher(algorithms.AES(hp), modes.ECB()).encryptor()
    mask = encryptor.update(bytes(packet[pn_offset + 4:pn_offset + 20])) + encryptor.finalize()
    packet[0] ^= mask[0] & 0x0F
    for i in range(4):
        packet[pn_offset + i] ^= mask[1 + i]
    return bytes(packet)


def datagrams(*packets):
    """quic_datagram_fuzz's input: each datagram after its 2-byte length."""
    return b"".join(u16(len(p)) + p for p in packets)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "seeds", "quic_initial_fuzz")
    os.makedirs(out, exist_ok=True)
    hello = client_hello()
    half = len(hello) // 2
    seeds = {
        "client_hello": crypto(0, hello),
        # The second half first: the CRYPTO stream must reassemble it.
        "client_hello_out_of_order": crypto(half, hello[half:]) + b"\x01" + crypto(0, hello[:half]),
        "client_hello_truncated": crypto(0, hello[:40]),
        "ping_padding": b"\x01\x00\x00\x00",
        # Acknowledges packet 0, which the server never sent.
        "ack": b"\x02\x00\x00\x00\x00\x01",
        "ack_ecn": b"\x03\x00\x00\x00\x00\x01\x02\x03",
        "connection_close": b"\x1c\x0a\x00\x04oops",
        # A stream frame is not allowed in an Initial.
        "stream_in_initial": b"\x08\x00hello",
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    try:
        import cryptography  # noqa: F401
    except ImportError:
        print("python3-cryptography missing: no seeds for quic_datagram_fuzz")
        return
    out = os.path.join(here, "seeds", "quic_datagram_fuzz")
    os.makedirs(out, exist_ok=True)
    protected = {
        "initial_client_hello": datagrams(protect_initial(seeds["client_hello"])),
        # A second Initial to the connection the first one made.
        "initial_client_hello_then_ping": datagrams(protect_initial(seeds["client_hello"]),
                                                    protect_initial(b"\x01", pn=1)),
        "initial_ping": datagrams(protect_initial(seeds["ping_padding"])),
    }
    for name, data in protected.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
