"""The browser live view: a static page on the plain HTTP server (/web/live)
and the signalling path it uses. The page's WebRTC offer is posted here and
goes to the station as protocol 302 on its input topic, with the station's
"auth" (computed from its P2P password and local key) and a "token" naming
the emulator's own STUN responder; what the station sends back for that
session (answer, candidates, disconnect) is collected from its output topic
and handed to the page when it polls.

Routes (JSON in and out):
  GET  /web/live                       the page (?dev=DEVID; else the only/first device)
  GET  /web/devices                    {"devices": [devId...]} (activated, with a P2P password)
  POST /web/offer     {dev, sdp}       {"session": S}
  POST /web/candidate {session, candidate}   ("a=candidate:..." or "" at the end)
  POST /web/hangup    {session}
  GET  /web/signal?session=S&wait=N    {"messages": [{"type", "msg"}...]}, waits up to N s (<= 25)
"""

import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import math
import os
import secrets
import socket
import struct
import time

from aiohttp import web

from . import mqttc

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web", "live.html")
SIGNAL_PROTOCOL = 302
MAX_SESSIONS = 16
SESSION_IDLE_S = 600.0
MAX_WAIT_S = 25.0
MAX_QUEUED = 256
MAX_BODY = 64 * 1024

STUN_MAGIC = 0x2112A442
STUN_BINDING_REQUEST = 0x0001
STUN_BINDING_SUCCESS = 0x0101
STUN_XOR_MAPPED_ADDRESS = 0x0020
STUN_FINGERPRINT = 0x8028
STUN_FINGERPRINT_XOR = 0x5354554E


def station_auth(dev_id, p2p_password, local_key):
    """What a viewer's offer must carry for the station to take it: Base64 of
    HMAC-SHA256 keyed with "password:localKey" over the device id."""
    key = (p2p_password + ":" + local_key).encode()
    return base64.b64encode(hmac.new(key, dev_id.encode(), hashlib.sha256).digest()).decode()


def stun_binding_answer(request, addr):
    """The Binding success answer to one STUN request from addr (host, port),
    or None when the datagram is not a well-formed IPv4 Binding request."""
    if len(request) < 20:
        return None
    mtype, length, magic = struct.unpack("!HHI", request[:8])
    if mtype != STUN_BINDING_REQUEST or magic != STUN_MAGIC or length + 20 != len(request) or length % 4:
        return None
    try:
        ip = socket.inet_aton(addr[0])
    except OSError:
        return None
    tid = request[8:20]
    xport = addr[1] ^ (STUN_MAGIC >> 16)
    xip = bytes(a ^ b for a, b in zip(ip, struct.pack("!I", STUN_MAGIC)))
    attrs = struct.pack("!HHBBH", STUN_XOR_MAPPED_ADDRESS, 8, 0, 1, xport) + xip
    # The length in the head counts the FINGERPRINT attribute that follows.
    head = struct.pack("!HHI", STUN_BINDING_SUCCESS, len(attrs) + 8, STUN_MAGIC) + tid
    crc = binascii.crc32(head + attrs) ^ STUN_FINGERPRINT_XOR
    return head + attrs + struct.pack("!HHI", STUN_FINGERPRINT, 4, crc & 0xFFFFFFFF)


class StunResponder(asyncio.DatagramProtocol):
    """Answers STUN Binding requests with the sender's address: the server a
    station needs in an offer's token to gather its candidates."""

    def __init__(self):
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        answer = stun_binding_answer(data, addr)
        if answer is not None:
            self.transport.sendto(answer, addr)


async def start_stun(host="127.0.0.1", port=0):
    loop = asyncio.get_running_loop()
    transport, _ = await loop.create_datagram_endpoint(StunResponder, local_addr=(host, port))
    return transport, transport.get_extra_info("sockname")[1]


class _Session:
    def __init__(self, dev_id):
        self.dev_id = dev_id
        self.peer = "web-" + secrets.token_hex(4)
        self.sid = secrets.token_hex(16)
        self.queue = []
        self.arrived = asyncio.Event()
        self.used = time.monotonic()


class WebSignal:
    """Web sessions of the page and their way to and from the station."""

    def __init__(self, state, stun_url, log, publish=None):
        self.state = state
        self.stun_url = stun_url
        self.log = log
        self.publish = publish or (lambda dev, data: mqttc.publish(state, dev, SIGNAL_PROTOCOL, data))
        self.sessions = {}
        self.loop = None

    # -- the station's side (called from the cloud's MQTT thread) ---------
    def on_device_message(self, out):
        msg = out.get("message")
        if not isinstance(msg, dict) or msg.get("protocol") != SIGNAL_PROTOCOL or self.loop is None:
            return
        data = msg.get("data")
        if isinstance(data, str):
            try:
                data = json.loads(data)
            except ValueError:
                return
        if not isinstance(data, dict) or not isinstance(data.get("header"), dict):
            return
        self.loop.call_soon_threadsafe(self._deliver, data)

    def _deliver(self, data):
        header, msg = data["header"], data.get("msg") or {}
        sid = header.get("sessionid")
        sess = self.sessions.get(sid) if isinstance(sid, str) else None
        if sess is None or header.get("to") != sess.peer or not isinstance(msg, dict):
            return
        if len(sess.queue) < MAX_QUEUED:
            sess.queue.append({"type": header.get("type"), "msg": msg})
        sess.arrived.set()

    # -- the page's side ----------------------------------------------------
    def devices(self):
        return sorted(d for d, dev in self.state.read("devices").items()
                      if dev.get("localKey") and dev.get("p2pPassword"))

    def _expire(self):
        now = time.monotonic()
        for sid in [s for s, v in self.sessions.items() if now - v.used > SESSION_IDLE_S]:
            del self.sessions[sid]
        while len(self.sessions) >= MAX_SESSIONS:
            oldest = min(self.sessions.values(), key=lambda v: v.used)
            del self.sessions[oldest.sid]

    async def _send(self, sess, kind, msg):
        data = {"header": {"from": sess.peer, "to": sess.dev_id, "sessionid": sess.sid, "type": kind,
                           "path": "mqtt"},
                "msg": dict(msg, mode="webrtc")}
        try:
            await asyncio.get_running_loop().run_in_executor(None, self.publish, sess.dev_id, data)
        except mqttc.MqttError as exc:
            raise _fail(web.HTTPServiceUnavailable, "the %s did not reach the station: %s" % (kind, exc))

    async def offer(self, dev_id, sdp):
        dev = self.state.device(dev_id)
        if not dev or not dev.get("localKey"):
            raise _fail(web.HTTPNotFound, "device %s is not known or not activated" % dev_id)
        if not dev.get("p2pPassword"):
            raise _fail(web.HTTPConflict, "device %s has not given its P2P password yet: is it online?" % dev_id)
        self._expire()
        sess = _Session(dev_id)
        self.sessions[sess.sid] = sess
        try:
            await self._send(sess, "offer", {"sdp": sdp,
                                             "auth": station_auth(dev_id, dev["p2pPassword"], dev["localKey"]),
                                             "token": [{"urls": self.stun_url}], "stream_type": 0})
        except web.HTTPException:
            self.sessions.pop(sess.sid, None)
            raise
        self.log("web: offer of session %s to %s (%d bytes of SDP)" % (sess.sid, dev_id, len(sdp)))
        return sess

    def session(self, sid):
        sess = self.sessions.get(sid) if isinstance(sid, str) else None
        if sess is None:
            raise _fail(web.HTTPNotFound, "no web session %s" % sid)
        sess.used = time.monotonic()
        return sess

    async def candidate(self, sid, text):
        await self._send(self.session(sid), "candidate", {"candidate": text})

    async def hangup(self, sid):
        sess = self.session(sid)
        self.sessions.pop(sid, None)
        await self._send(sess, "disconnect", {})
        self.log("web: session %s hung up" % sid)

    async def poll(self, sid, wait_s):
        sess = self.session(sid)
        if not sess.queue and wait_s > 0:
            sess.arrived.clear()
            try:
                await asyncio.wait_for(sess.arrived.wait(), wait_s)
            except asyncio.TimeoutError:
                pass
        out, sess.queue = sess.queue, []
        sess.used = time.monotonic()
        return out


def _fail(cls, text, **kw):
    return cls(text=json.dumps({"error": text}), content_type="application/json", **kw)


async def _body(request, *names):
    if request.content_length is not None and request.content_length > MAX_BODY:
        raise _fail(web.HTTPRequestEntityTooLarge, "body larger than %d bytes" % MAX_BODY, max_size=MAX_BODY,
                    actual_size=request.content_length)
    try:
        body = json.loads(await request.read())
    except (ValueError, UnicodeDecodeError):
        raise _fail(web.HTTPBadRequest, "the body is not JSON")
    if not isinstance(body, dict):
        raise _fail(web.HTTPBadRequest, "the body is not a JSON object")
    for name in names:
        if not isinstance(body.get(name), str):
            raise _fail(web.HTTPBadRequest, "\"%s\" must be a text" % name)
    return body


def add_routes(app, signal):
    """The page and its signalling routes on the emulator's HTTP server."""
    async def page(_request):
        return web.FileResponse(PAGE, headers={"Content-Type": "text/html; charset=utf-8",
                                               "Cache-Control": "no-store"})

    async def devices(_request):
        return web.json_response({"devices": signal.devices()})

    async def offer(request):
        body = await _body(request, "dev", "sdp")
        if not body["sdp"].startswith("v=0"):
            raise _fail(web.HTTPBadRequest, "\"sdp\" is not an SDP offer")
        sess = await signal.offer(body["dev"], body["sdp"])
        return web.json_response({"session": sess.sid})

    async def candidate(request):
        body = await _body(request, "session", "candidate")
        await signal.candidate(body["session"], body["candidate"])
        return web.json_response({})

    async def hangup(request):
        body = await _body(request, "session")
        await signal.hangup(body["session"])
        return web.json_response({})

    async def poll(request):
        try:
            wait_s = float(request.query.get("wait", "0"))
            if not math.isfinite(wait_s):
                raise ValueError(wait_s)
            wait_s = min(max(wait_s, 0.0), MAX_WAIT_S)
        except ValueError:
            raise _fail(web.HTTPBadRequest, "\"wait\" must be a number of seconds")
        return web.json_response({"messages": await signal.poll(request.query.get("session"), wait_s)})

    app.router.add_get("/web/live", page)
    app.router.add_get("/web/devices", devices)
    app.router.add_post("/web/offer", offer)
    app.router.add_post("/web/candidate", candidate)
    app.router.add_post("/web/hangup", hangup)
    app.router.add_get("/web/signal", poll)
