#!/usr/bin/python3
"""HTTP/1.1 test server for the HTTP client tests.

Binds 127.0.0.1 on a port chosen by the system, writes the port to the file
given as the first argument, and serves canned answers by path. With
--tls CERT KEY it serves HTTPS. It stops when its parent stops it.
"""
import json
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, HTTPServer
from socketserver import ThreadingMixIn

BLOB = bytes((i * 7 + 3) & 0xFF for i in range(1000))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()

    def send_body(self, code, body, extra=None, ctype="text/plain"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", ""):
            out = b""
            sizes = []
            while True:
                line = self.rfile.readline(64).strip()
                n = int(line.split(b";")[0], 16)
                sizes.append(n)
                if n == 0:
                    self.rfile.readline(8)
                    return out, sizes
                out += self.rfile.read(n)
                if self.rfile.read(2) != b"\r\n":
                    raise ValueError("chunk boundary")
        n = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(n), None

    def echo(self):
        body, sizes = self.read_body()
        info = {
            "method": self.command,
            "path": self.path,
            "body": body.decode("latin-1"),
            "chunks": sizes,
            "headers": {k.lower(): v for k, v in self.headers.items()},
        }
        self.send_body(200, json.dumps(info).encode(), ctype="application/json")

    do_POST = echo
    do_PUT = echo

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        p = self.path.split("?")[0]
        if p == "/hello":
            self.send_body(200, b"hello world", {"Server": "kova-test", "Last-Modified": "Sun, 06 Nov 1994 08:49:37 GMT",
                                                 "Keep-Alive": "timeout=5, max=100"})
        elif p == "/headers":
            self.send_body(200, json.dumps({k.lower(): v for k, v in self.headers.items()}).encode())
        elif p == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.raw(b"5\r\nhello\r\n")
            self.raw(b"7;ext=1\r\n, world\r\n")
            self.raw(b"0\r\n\r\n")
        elif p == "/chunk5":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.raw(b"5\r\nabcde\r\n0\r\n\r\n")
        elif p == "/badchunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.raw(b"zz\r\nhello\r\n0\r\n\r\n")
        elif p == "/hugechunk":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.raw(b"fffffffff\r\nhello\r\n")
        elif p == "/nocrlf":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.raw(b"5\r\nhelloXY0\r\n\r\n")
        elif p == "/range":
            rng = self.headers.get("Range", "")
            if rng.startswith("bytes="):
                a, b = rng[6:].split("-")
                a, b = int(a), int(b)
                part = BLOB[a:b + 1]
                self.send_body(206, part, {"Accept-Ranges": "bytes",
                                           "Content-Range": "bytes %d-%d/%d" % (a, a + len(part) - 1, len(BLOB))})
            else:
                self.send_body(200, BLOB, {"Accept-Ranges": "bytes"})
        elif p == "/range-200":
            self.send_body(200, BLOB)
        elif p == "/range-none":
            self.send_body(200, BLOB, {"Accept-Ranges": "none"})
        elif p == "/range-empty":
            self.send_body(200, b"")
        elif p == "/bighdr":
            self.send_response(200)
            for i in range(60):
                self.send_header("X-Filler-%02d" % i, "x" * 70)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.raw(b"ok")
        elif p == "/hugelen":
            self.send_response(200)
            self.send_header("Content-Length", "99999999999")
            self.end_headers()
            self.raw(b"abc")
        elif p == "/neglen":
            self.send_response(200)
            self.send_header("Content-Length", "-5")
            self.end_headers()
        elif p == "/trickle":
            # A byte every 200 ms for as long as the client stays (at most
            # 60 s): only an overall limit ends the exchange.
            self.send_response(200)
            self.send_header("Content-Length", "100000")
            self.end_headers()
            try:
                for _ in range(300):
                    self.raw(b"x")
                    time.sleep(0.2)
            except OSError:
                pass
            self.close_connection = True
        elif p == "/close-early":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.raw(b"0123456789")
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif p == "/close-before-header":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Le")
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
        elif p == "/204":
            self.send_response(204)
            self.end_headers()
        elif p == "/close":
            self.send_body(200, b"bye", {"Connection": "close"})
            self.close_connection = True
        elif p == "/badstatus":
            self.raw(b"SPDY/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
            self.close_connection = True
        elif p == "/nul-status":
            self.raw(b"HTTP/1.1 200\x00OK\r\nContent-Length: 2\r\n\r\nok")
            self.close_connection = True
        elif p == "/nul-field":
            self.raw(b"HTTP/1.1 200 OK\r\nX-A\x00: b\r\nContent-Length: 2\r\n\r\nok")
            self.close_connection = True
        elif p == "/404":
            self.send_body(404, b"missing")
        else:
            self.send_body(404, b"unknown")


class Server(ThreadingMixIn, HTTPServer):
    daemon_threads = True


def main():
    srv = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[3], sys.argv[4])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    srv.serve_forever()


if __name__ == "__main__":
    main()
