#!/usr/bin/env python3
"""Writes the seeds of quic_initial_fuzz: plaintext frames of a client Initial.

The ClientHello is TLS 1.3 as a QUIC client sends it: x25519 key share,
AES-128-GCM, the direct protocol's ALPN and transport parameters whose
initial_source_connection_id is the harness's source connection ID, so the
server answers it with its own handshake flight.

Usage: tests/fuzz/make_quic_initial_seeds.py [DIR]
(default tests/fuzz/seeds/quic_initial_fuzz)
"""
import os
import struct
import sys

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


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds", "quic_initial_fuzz")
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


if __name__ == "__main__":
    main()
