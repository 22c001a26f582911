#!/usr/bin/env python3
"""Loopback helpers for the tunnel benchmark.

  tcp_tool.py source BYTES        listen, print the port, send BYTES to each client
  tcp_tool.py echo                listen, print the port, echo every connection
  tcp_tool.py pull HOST:PORT BYTES   read BYTES from the address, print MB/s
  tcp_tool.py hold HOST:PORT N SECONDS   open N connections, keep them SECONDS
  tcp_tool.py churn HOST:PORT SECONDS    open, echo a line, close; repeat
  tcp_tool.py churn HOST:PORT SECONDS N  the same from N threads at once
  tcp_tool.py sink [hash]         listen, print the port; per connection print
                                  "BYTES SECONDS MB/s [SHA256]" at its end
  tcp_tool.py push HOST:PORT BYTES   send BYTES (a varied pattern), close the
                                  sending side, print "BYTES SHA256"
  tcp_tool.py firstbyte           listen, print the port; per connection print
                                  the time its first byte arrived
  tcp_tool.py poke HOST:PORT N    N times: note the time, connect, send one
                                  byte, wait for the end; print the start times

Listeners bind 127.0.0.1, or the address in BIND.
"""
import hashlib, os, socket, sys, threading, time

def listen():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((os.environ.get("BIND", "127.0.0.1"), 0)); s.listen(512)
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

def churn(target, seconds, threads=1):
    end = time.time() + seconds; counts = [0] * threads
    def loop(i):
        while time.time() < end:
            c = socket.create_connection(addr(target)); c.sendall(b"ping\n"); c.recv(16); c.close(); counts[i] += 1
    workers = [threading.Thread(target=loop, args=(i,)) for i in range(threads)]
    for w in workers: w.start()
    for w in workers: w.join()
    print(sum(counts), flush=True)

def sink(hashed):
    def serve(c):
        h = hashlib.sha256() if hashed else None
        got = 0; start = None
        while True:
            d = c.recv(1 << 20)
            if not d: break
            if start is None: start = time.time()
            got += len(d)
            if h: h.update(d)
        secs = time.time() - (start or time.time()) or 1e-9
        print("%d %.3f %.1f %s" % (got, secs, got / secs / 1e6, h.hexdigest() if h else "-"), flush=True)
        c.close()
    s = listen()
    while True:
        c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()

def push(target, total):
    block = bytearray(os.urandom(1 << 20))
    h = hashlib.sha256(); c = socket.create_connection(addr(target)); sent = 0; i = 0
    while sent < total:
        block[0:8] = i.to_bytes(8, "little"); i += 1
        chunk = bytes(block[:min(len(block), total - sent)])
        c.sendall(chunk); h.update(chunk); sent += len(chunk)
    c.shutdown(socket.SHUT_WR)
    try:
        while c.recv(65536): pass
    except OSError:
        pass
    c.close()
    print("%d %s" % (sent, h.hexdigest()), flush=True)

def firstbyte():
    def serve(c):
        if c.recv(1): print("%.6f" % time.time(), flush=True)
        c.close()
    s = listen()
    while True:
        c, _ = s.accept(); threading.Thread(target=serve, args=(c,), daemon=True).start()

def poke(target, n):
    for _ in range(n):
        start = time.time()
        c = socket.create_connection(addr(target)); c.sendall(b"x")
        try:
            while c.recv(16): pass
        except OSError:
            pass
        c.close()
        print("%.6f" % start, flush=True)
        time.sleep(0.2)

cmd = sys.argv[1]
if cmd == "source": source(int(sys.argv[2]))
elif cmd == "echo": echo()
elif cmd == "pull": pull(sys.argv[2], int(sys.argv[3]))
elif cmd == "hold": hold(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
elif cmd == "churn": churn(sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1)
elif cmd == "sink": sink(len(sys.argv) > 2 and sys.argv[2] == "hash")
elif cmd == "push": push(sys.argv[2], int(sys.argv[3]))
elif cmd == "firstbyte": firstbyte()
elif cmd == "poke": poke(sys.argv[2], int(sys.argv[3]))
