"""The phone app's side of the station's LAN protocol.

LAN frame (big-endian): 00 00 55 AA | sequence | type | length (bytes after
this field) | [return code, station frames only] | payload | CRC-32 of
prefix..payload | 00 00 AA 55. DP commands (type 7) carry the 3.3 envelope
("3.3", 4 zero bytes, sequence, source 1, AES-128-ECB of the JSON with "t"
added, under the local key); other app payloads and the station's answers
are AES-128-ECB under the LAN key (the local key once activated, else the
built-in default key). Discovery (type 19, UDP 6667) is encrypted with the
discovery key, provisioning (type 20, UDP 6669) with the provisioning key;
type 1 carries plain JSON. The built-in keys are not known here: they are
given (as hex) on the command line.
"""

import json
import socket
import time

from .codec import CodecError, aes_ecb_decrypt, aes_ecb_encrypt, crc32

PREFIX = b"\x00\x00\x55\xaa"
SUFFIX = b"\x00\x00\xaa\x55"
LIMIT = 4096

HEARTBEAT, CMD, REPORT, QUERY, DISCOVERY, AP_PLAIN, AP_ENC, WIFI = 9, 7, 8, 10, 19, 1, 20, 15


def encode(seq, ftype, payload=b"", rc=None):
    """A frame; rc is given for station frames only."""
    body = b"" if rc is None else rc.to_bytes(4, "big")
    body += payload
    head = PREFIX + seq.to_bytes(4, "big") + ftype.to_bytes(4, "big") + (len(body) + 8).to_bytes(4, "big")
    data = head + body
    return data + crc32(data).to_bytes(4, "big") + SUFFIX


def decode(data, with_rc=True):
    """(frame dict, bytes used) of the first whole frame, or (None, used)."""
    start = data.find(PREFIX)
    if start < 0:
        return None, max(0, len(data) - 3)
    if len(data) - start < 16:
        return None, start
    length = int.from_bytes(data[start + 12:start + 16], "big")
    if length < (12 if with_rc else 8) or 16 + length >= LIMIT:
        raise CodecError("bad length %d" % length)
    end = start + 16 + length
    if len(data) < end:
        return None, start
    fr = data[start:end]
    if fr[-4:] != SUFFIX:
        raise CodecError("bad suffix %s" % fr[-4:].hex())
    crc = int.from_bytes(fr[-8:-4], "big")
    if crc != crc32(fr[:-8]):
        raise CodecError("crc mismatch")
    off = 16
    rc = None
    if with_rc:
        rc = int.from_bytes(fr[16:20], "big")
        off = 20
    return {"seq": int.from_bytes(fr[4:8], "big"), "type": int.from_bytes(fr[8:12], "big"), "rc": rc,
            "payload": fr[off:-8], "raw": fr}, end


def envelope33(data_text, seq, local_key, t=None):
    """The 3.3 LAN envelope of a JSON object text: "t" is added inside."""
    t = int(time.time()) if t is None else t
    text = data_text.rstrip()
    if not text.endswith("}"):
        raise CodecError("data is not a JSON object")
    body = text[:-1].rstrip()
    plain = body + ("," if not body.endswith("{") else "") + '"t":%d}' % t
    cipher = aes_ecb_encrypt(local_key, plain.encode())
    return b"3.3" + bytes(4) + seq.to_bytes(4, "big") + (1).to_bytes(4, "big") + cipher


def open_envelope33(env, local_key):
    if len(env) < 15 or env[:3] != b"3.3":
        raise CodecError("not a 3.3 envelope")
    return aes_ecb_decrypt(local_key, env[15:]).decode()


class App:
    """One TCP connection to the station's LAN port."""

    def __init__(self, host, port, timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def next(self):
        deadline = time.monotonic() + self.timeout
        while True:
            fr, used = decode(self.buf)
            if fr is not None:
                self.buf = self.buf[used:]
                return fr
            self.buf = self.buf[used:]
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no answer from the station")
            self.sock.settimeout(left)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the station closed the connection")
            self.buf += chunk


def _key(hex_text, what):
    try:
        k = bytes.fromhex(hex_text or "")
    except ValueError:
        k = b""
    if len(k) != 16:
        raise SystemExit("cloud_emu lan: %s must be 32 hex digits" % what)
    return k


def lan_key(args):
    """The LAN key: the local key (16 characters) once activated, else the
    default key given in hex."""
    if args.local_key and not args.before_activation:
        return args.local_key.encode()
    return _key(args.default_key, "--default-key")


def heartbeat(args, out):
    app = App(args.host, args.port, args.timeout)
    app.send(encode(args.seq, HEARTBEAT))
    fr = app.next()
    app.close()
    out({"type": fr["type"], "seq": fr["seq"], "rc": fr["rc"], "hex": fr["raw"].hex()})
    return 0 if fr["type"] == HEARTBEAT and fr["seq"] == 0 else 1


def _answer(fr, key):
    res = {"type": fr["type"], "seq": fr["seq"], "rc": fr["rc"]}
    if fr["payload"]:
        res["text"] = aes_ecb_decrypt(key, fr["payload"]).decode()
    return res


def _ask(args, out, ftype, data):
    """One frame of JSON under the LAN key; prints the answer."""
    key = lan_key(args)
    app = App(args.host, args.port, args.timeout)
    app.send(encode(args.seq, ftype, aes_ecb_encrypt(key, json.dumps(data).encode())))
    res = _answer(app.next(), key)
    app.close()
    out(res)
    return 0 if res["rc"] == 0 else 1


def query(args, out):
    return _ask(args, out, QUERY, {} if not args.cid else {"cid": args.cid})


def router(args, out):
    """A router change (frame 15): the network the station is to join."""
    data = {"ssid": args.ssid}
    if args.passwd is not None:
        data["passwd"] = args.passwd
    if args.passwd_json is not None:
        data["passwd"] = _json_value(args.passwd_json, "router")
    return _ask(args, out, WIFI, data)


def _json_value(text, cmd):
    """A password as an app may send it: any JSON value, not only text."""
    try:
        return json.loads(text)
    except ValueError as exc:
        raise SystemExit("cloud_emu lan %s: --passwd-json is not JSON: %s" % (cmd, exc))


def dp(args, out):
    if not args.local_key:
        raise SystemExit("cloud_emu lan dp: give --local-key")
    try:
        value = json.loads(args.json)
    except ValueError as exc:
        raise SystemExit("cloud_emu lan dp: not JSON: %s" % exc)
    if not isinstance(value, dict):
        raise SystemExit("cloud_emu lan dp: give a JSON object of DPs")
    cmd = value if "dps" in value else {"dps": value}
    key = lan_key(args)
    app = App(args.host, args.port, args.timeout)
    app.send(encode(args.seq, CMD, envelope33(json.dumps(cmd, separators=(",", ":")), args.seq,
                                              args.local_key.encode())))
    # The application may report (type 8) before the station answers the
    # command: reports are kept, whichever comes first.
    reports = []
    fr = app.next()
    while fr["type"] == REPORT:
        reports.append(open_envelope33(fr["payload"], args.local_key.encode()))
        fr = app.next()
    res = _answer(fr, key)
    # Reports that follow are printed too, until the time-out.
    if args.wait_report and not reports:
        try:
            while True:
                fr = app.next()
                if fr["type"] == REPORT:
                    reports.append(open_envelope33(fr["payload"], args.local_key.encode()))
                    break
        except (TimeoutError, OSError):
            pass
    app.close()
    if reports:
        res["reports"] = reports
    out(res)
    return 0 if res["rc"] == 0 else 1


def discover(args, out):
    key = _key(args.disc_key, "--disc-key")
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", args.udp_port))
    s.settimeout(args.timeout)
    try:
        data, _ = s.recvfrom(2048)
    finally:
        s.close()
    fr, _ = decode(data)
    if fr is None or fr["type"] != DISCOVERY:
        raise CodecError("not a discovery frame")
    text = aes_ecb_decrypt(key, fr["payload"]).decode()
    out({"type": fr["type"], "announce": json.loads(text)})
    return 0


def provision(args, out, token):
    passwd = (args.passwd or "") if args.passwd_json is None else _json_value(args.passwd_json, "provision")
    payload = json.dumps({"ssid": args.ssid, "passwd": passwd, "token": token}).encode()
    if args.plain:
        frame = encode(1, AP_PLAIN, payload)
    else:
        frame = encode(1, AP_ENC, aes_ecb_encrypt(_key(args.ap_key, "--ap-key"), payload))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(frame, (args.host, args.ap_port))
    finally:
        s.close()
    out({"sent": "type %d" % (AP_PLAIN if args.plain else AP_ENC), "ssid": args.ssid, "token": token})
    return 0
