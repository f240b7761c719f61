#!/usr/bin/env python3
"""Holds connections to a TLS server until stdin closes, printing "ready" once all are made.

    hold.py PORT N MODE

MODE "idle": N TLS connections, each with one request answered over keep-alive, then silent.
MODE "half": N TCP connections that sent the first half of a TLS ClientHello and then nothing.
"""
import socket
import ssl
import sys

port, n, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
request = (b"POST /www/korvelws/node/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           b"Content-Length: 2\r\n\r\n{}")
held = []
for _ in range(n):
    raw = socket.create_connection(("127.0.0.1", port))
    if mode == "idle":
        s = ctx.wrap_socket(raw)
        s.sendall(request)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("connection closed before an answer")
            got += chunk
        held.append(s)
    else:
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(incoming, outgoing)
        try:
            obj.do_handshake()
        except ssl.SSLWantReadError:
            pass
        hello = outgoing.read()
        raw.sendall(hello[: len(hello) // 2])
        held.append(raw)
print("ready", flush=True)
sys.stdin.read()
