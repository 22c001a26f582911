#!/usr/bin/env python3
"""Loopback helpers for the tunnel benchmark.

  tcp_tool.py source BYTES        listen, print the port, send BYTES to each client
  tcp_tool.py echo                listen, print the port, echo every connection
  tcp_tool.py pull HOST:PORT BYTES   read BYTES from the address, print MB/s
  tcp_tool.py hold HOST:PORT N SECONDS   open N connections, keep them SECONDS
  tcp_tool.py churn HOST:PORT SECONDS    open, echo a line, close; repeat
"""
import socket, sys, threading, time

def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0)); s.listen(512)
    print(s.getsockname()[1], flush=True)
    return s

def addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)

def source(total):
    block = b"\0" * (1 << 20)
    def serve(c):
        left = total
        try:
            while left > 0:
                n = min(left, len(block)); c.sendall(block[:n]); left -= n
        finally:
            c.close()
    s = listen()
    while True:
        c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()

def echo():
    def serve(c):
        while True:
            d = c.recv(65536)
            if not d: break
            c.sendall(d)
        c.close()
    s = listen()
    while True:
        c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()

def pull(target, total):
    c = socket.create_connection(addr(target))
    start = time.time(); got = 0
    while got < total:
        d = c.recv(1 << 20)
        if not d: break
        got += len(d)
    secs = time.time() - start
    print("%d %.3f %.1f" % (got, secs, got / secs / 1e6), flush=True)

def hold(target, n, seconds):
    conns = [socket.create_connection(addr(target)) for _ in range(n)]
    for c in conns:
        c.sendall(b"x\n"); c.recv(16)
    print("open", flush=True)
    time.sleep(seconds)
    for c in conns: c.close()

def churn(target, seconds):
    end = time.time() + seconds; n = 0
    while time.time() < end:
        c = socket.create_connection(addr(target)); c.sendall(b"ping\n"); c.recv(16); c.close(); n += 1
    print(n, flush=True)

cmd = sys.argv[1]
if cmd == "source": source(int(sys.argv[2]))
elif cmd == "echo": echo()
elif cmd == "pull": pull(sys.argv[2], int(sys.argv[3]))
elif cmd == "hold": hold(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
elif cmd == "churn": churn(sys.argv[2], float(sys.argv[3]))
