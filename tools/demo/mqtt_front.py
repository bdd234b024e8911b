#!/usr/bin/env python3
"""An MQTT front between a station and the cloud emulator's broker, on
loopback: it forwards every byte both ways and, on command, drops the
PUBACKs the broker sends the station (all of them, or until a time).

  mqtt_front.py --state CLOUD_STATE --port P --tls-port Q

The emulator must tell the station the front's ports: start it (run-board)
with KOVA_CLOUD_MQTT_FRONT=P:Q in its environment. The TLS listener ends
TLS with the emulator's own server certificate (CLOUD_STATE/server.pem),
which the station trusts; both listeners reach the broker on its plain
port, read from CLOUD_STATE/ports.json at each connection (a broker
stopped and started keeps its ports).

Commands: the file CLOUD_STATE/mqtt_front.drop holds the wall-clock time
(seconds since the epoch) until which PUBACKs to the station are dropped,
or "all"; absent or "0", nothing is dropped. Every PUBACK passed or
dropped is a line in CLOUD_STATE/mqtt_front.log."""
import argparse
import asyncio
import json
import os
import ssl
import sys
import time

PUBACK = 4


def split_packets(buf):
    """The whole packets at the head of buf (each with its fixed header and
    remaining length) and the bytes left over. A remaining length longer
    than four bytes is not MQTT: ValueError."""
    out = []
    i = 0
    while True:
        if len(buf) - i < 2:
            break
        mult, length, j = 1, 0, i + 1
        while True:
            if j >= len(buf):
                return out, buf[i:]
            b = buf[j]
            length += (b & 0x7F) * mult
            j += 1
            if not b & 0x80:
                break
            mult *= 128
            if j - i - 1 >= 4:
                raise ValueError("remaining length over four bytes")
        end = j + length
        if end > len(buf):
            break
        out.append(bytes(buf[i:end]))
        i = end
    return out, bytes(buf[i:])


def drop_until(state):
    try:
        with open(os.path.join(state, "mqtt_front.drop")) as f:
            text = f.read().strip()
    except FileNotFoundError:
        return 0.0
    if text == "all":
        return float("inf")
    try:
        return float(text or 0)
    except ValueError:
        return 0.0


def set_drop(state, until):
    """The command: drop PUBACKs until the wall-clock time until (inf: all;
    0: none)."""
    path = os.path.join(state, "mqtt_front.drop")
    with open(path + ".tmp", "w") as f:
        f.write("all" if until == float("inf") else "%.3f" % until)
    os.replace(path + ".tmp", path)


def log_line(state, text):
    with open(os.path.join(state, "mqtt_front.log"), "a") as f:
        f.write("%.3f %s\n" % (time.time(), text))


def puback_log(state):
    """(time, "pass"|"drop", packet id) of every PUBACK the front saw."""
    out = []
    try:
        with open(os.path.join(state, "mqtt_front.log")) as f:
            for line in f:
                p = line.split()
                if len(p) == 4 and p[1] == "puback":
                    out.append((float(p[0]), p[2], int(p[3])))
    except FileNotFoundError:
        pass
    return out


class Front:
    def __init__(self, state):
        self.state = state

    def broker_port(self):
        with open(os.path.join(self.state, "ports.json")) as f:
            return int(json.load(f)["mqtt"])

    async def pipe_up(self, reader, writer):
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()

    async def pipe_down(self, reader, writer):
        buf = b""
        while True:
            data = await reader.read(65536)
            if not data:
                break
            packets, buf = split_packets(buf + data)
            for p in packets:
                if p[0] >> 4 == PUBACK and len(p) >= 4:
                    pid = (p[2] << 8) | p[3]
                    if time.time() < drop_until(self.state):
                        log_line(self.state, "puback drop %d" % pid)
                        continue
                    log_line(self.state, "puback pass %d" % pid)
                writer.write(p)
            await writer.drain()

    async def handle(self, s_reader, s_writer):
        try:
            b_reader, b_writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", self.broker_port()), 10)
        except (OSError, ValueError, KeyError, asyncio.TimeoutError) as e:
            log_line(self.state, "no-broker %s" % type(e).__name__)
            s_writer.close()
            return
        log_line(self.state, "connection")
        up = asyncio.ensure_future(self.pipe_up(s_reader, b_writer))
        down = asyncio.ensure_future(self.pipe_down(b_reader, s_writer))
        done, pending = await asyncio.wait([up, down], return_when=asyncio.FIRST_COMPLETED)
        for t in done:
            why = t.exception()
            log_line(self.state, "%s-ended %s" % ("station" if t is up else "broker",
                                                  "eof" if why is None else repr(why).replace(" ", "_")))
        for t in pending:
            t.cancel()
        for w in (s_writer, b_writer):
            try:
                w.close()
            except OSError:
                pass
        log_line(self.state, "closed")


async def serve(state, port, tls_port):
    front = Front(state)
    servers = [await asyncio.start_server(front.handle, "127.0.0.1", port)]
    if tls_port:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(state, "server.pem"), os.path.join(state, "server.key"))
        servers.append(await asyncio.start_server(front.handle, "127.0.0.1", tls_port, ssl=ctx))
    print("mqtt_front: listening on 127.0.0.1:%d (plain) and :%d (TLS)" % (port, tls_port), flush=True)
    await asyncio.gather(*(s.serve_forever() for s in servers))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--state", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--tls-port", type=int, default=0)
    a = ap.parse_args(argv)
    # The emulator issues its certificate as it starts: start the front once
    # it has written ports.json.
    end = time.monotonic() + 60
    while a.tls_port and not os.path.exists(os.path.join(a.state, "ports.json")):
        if time.monotonic() > end:
            print("mqtt_front: no emulator running on %s" % a.state, file=sys.stderr)
            return 1
        time.sleep(0.1)
    try:
        asyncio.run(serve(a.state, a.port, a.tls_port))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
