#!/usr/bin/python3
"""A scripted MQTT 3.1 broker on loopback for what mosquitto never sends:
log-in refusals (CONNACK return codes), and a record of every CONNECT
(client id, user name, password) as one JSON line on stdout.

usage: fake_broker.py [--port P] [--connack RC,RC,...] [--ready-file F]

Each connection gets the next return code of --connack (the last one
repeats; default 0); an accepted session is given its SUBACK and then kept
open (PINGREQ answered) until the client leaves. The port chosen (0: by the
kernel) is written to --ready-file once the broker listens. SIGTERM ends it."""

import argparse
import json
import signal
import socket
import struct
import sys
import threading


def read_exact(conn, n):
    buf = b""
    while len(buf) < n:
        chunk = conn.recv(n - len(buf))
        if not chunk:
            raise EOFError
        buf += chunk
    return buf


def read_packet(conn):
    head = read_exact(conn, 1)[0]
    rem, mult = 0, 1
    for _ in range(4):
        b = read_exact(conn, 1)[0]
        rem += (b & 0x7F) * mult
        mult *= 128
        if not b & 0x80:
            break
    else:
        raise ValueError("malformed remaining length")
    return head, read_exact(conn, rem)


def text_at(body, at):
    n = struct.unpack_from(">H", body, at)[0]
    return body[at + 2:at + 2 + n].decode("utf-8", "replace"), at + 2 + n


def parse_connect(body):
    proto, at = text_at(body, 0)
    level, flags = body[at], body[at + 1]
    keep_alive = struct.unpack_from(">H", body, at + 2)[0]
    at += 4
    client_id, at = text_at(body, at)
    rec = {"protocol": proto, "level": level, "keepAlive": keep_alive, "clientId": client_id}
    if flags & 0x80:
        rec["user"], at = text_at(body, at)
    if flags & 0x40:
        rec["password"], at = text_at(body, at)
    return rec


def serve_one(conn, rc, out_lock):
    with conn:
        try:
            head, body = read_packet(conn)
            if head >> 4 != 1:
                return
            rec = parse_connect(body)
            rec["connack"] = rc
            with out_lock:
                sys.stdout.write(json.dumps(rec) + "\n")
                sys.stdout.flush()
            conn.sendall(bytes([0x20, 0x02, 0x00, rc]))
            if rc != 0:
                return
            while True:
                head, body = read_packet(conn)
                kind = head >> 4
                if kind == 8:  # SUBSCRIBE: one granted QoS 0 per topic
                    topics, at = 0, 2
                    while at < len(body):
                        _, at = text_at(body, at)
                        at += 1
                        topics += 1
                    conn.sendall(bytes([0x90, 2 + topics]) + body[:2] + bytes(topics))
                elif kind == 12:
                    conn.sendall(bytes([0xD0, 0x00]))
                elif kind == 14:
                    return
        except (EOFError, OSError, ValueError):
            return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--connack", default="0")
    p.add_argument("--ready-file")
    args = p.parse_args()
    codes = [int(c) for c in args.connack.split(",")]
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", args.port))
    lsock.listen(8)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if args.ready_file:
        with open(args.ready_file + ".tmp", "w") as f:
            f.write("%d\n" % lsock.getsockname()[1])
        import os
        os.rename(args.ready_file + ".tmp", args.ready_file)
    out_lock = threading.Lock()
    n = 0
    while True:
        conn, _ = lsock.accept()
        rc = codes[min(n, len(codes) - 1)]
        n += 1
        threading.Thread(target=serve_one, args=(conn, rc, out_lock), daemon=True).start()


if __name__ == "__main__":
    main()
