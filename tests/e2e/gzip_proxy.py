#!/usr/bin/env python3
"""A recording proxy for the end-to-end test: forwards each scrape to the
target unchanged and writes one line per exchange to the log: whether the
request asked for gzip, the answer's Content-Encoding, its body bytes, and
the bytes once inflated (or -1 when the body does not inflate).

Usage: gzip_proxy.py HOST:PORT LOG
"""
import socket
import sys
import threading
import zlib

host, port = sys.argv[1].rsplit(":", 1)
log_path = sys.argv[2]
lock = threading.Lock()


def read_until_close(sock):
    data = b""
    while True:
        piece = sock.recv(65536)
        if not piece:
            return data
        data += piece


def serve(client):
    with client:
        request = b""
        while b"\r\n\r\n" not in request:
            piece = client.recv(65536)
            if not piece:
                return
            request += piece
        with socket.create_connection((host, int(port))) as upstream:
            upstream.sendall(request)
            answer = read_until_close(upstream)
        client.sendall(answer)
    head, _, body = answer.partition(b"\r\n\r\n")
    req_head = request.split(b"\r\n\r\n", 1)[0].lower()
    asked = b"accept-encoding: gzip" in req_head
    encoding = b"identity"
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-encoding":
            encoding = value.strip()
    try:
        inflated = len(zlib.decompress(body, 31)) if encoding == b"gzip" else len(body)
    except zlib.error:
        inflated = -1
    with lock, open(log_path, "a") as log:
        log.write("asked=%d encoding=%s bytes=%d inflated=%d\n"
                  % (asked, encoding.decode(), len(body), inflated))


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
