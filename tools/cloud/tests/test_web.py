#!/usr/bin/python3
"""The browser live view's signalling path without a broker: the STUN
responder's answers (RFC 5769 sample request), the station's "auth", and the
page's routes with a recording stand-in for the MQTT publication: an offer
goes out as protocol 302 with auth, token and "mode":"webrtc"; what the
station sends back reaches the poll of its own session only; bad requests
get a clear JSON error and change nothing."""

import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import os
import shutil
import socket
import struct
import sys
import tempfile
import unittest

from aiohttp import web
from aiohttp.test_utils import TestClient, TestServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from cloudemu import mqttc  # noqa: E402
from cloudemu import web as web_mod  # noqa: E402
from cloudemu.state import State  # noqa: E402

# RFC 5769 2.1: a Binding request (with USERNAME, MESSAGE-INTEGRITY and
# FINGERPRINT), transaction id b7e7a701bc34d686fa87dfae.
RFC5769_REQUEST = bytes.fromhex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74002400046e0001ff80290008932ff9"
    "b151263b36000600096576746a3a68367659202020000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf")
DEV = "kwdev0000000000001"
PASSWORD = "ad12ab34"
LOCAL_KEY = "0123456789abcdef"
SDP = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"


def parse_stun(data):
    mtype, length, magic = struct.unpack("!HHI", data[:8])
    attrs, pos = {}, 20
    while pos < 20 + length:
        kind, size = struct.unpack("!HH", data[pos:pos + 4])
        attrs[kind] = (pos, data[pos + 4:pos + 4 + size])
        pos += 4 + size + (-size % 4)
    return mtype, length, magic, data[8:20], attrs


class StunTest(unittest.TestCase):
    def test_answers_the_sender_address_xored_with_a_valid_fingerprint(self):
        for host, port in (("192.0.2.1", 32853), ("127.0.0.1", 1), ("10.200.0.1", 65535)):
            answer = web_mod.stun_binding_answer(RFC5769_REQUEST, (host, port))
            mtype, length, magic, tid, attrs = parse_stun(answer)
            self.assertEqual((mtype, magic, tid), (0x0101, 0x2112A442, RFC5769_REQUEST[8:20]))
            self.assertEqual(length + 20, len(answer))
            family, xport = struct.unpack("!xBH", attrs[0x0020][1][:4])
            xip = attrs[0x0020][1][4:8]
            self.assertEqual(family, 1)
            self.assertEqual(xport ^ 0x2112, port)
            self.assertEqual(socket.inet_ntoa(bytes(a ^ b for a, b in zip(xip, bytes.fromhex("2112a442")))), host)
            at, crc = attrs[0x8028]
            self.assertEqual(at + 8, len(answer), "FINGERPRINT is the last attribute")
            self.assertEqual(struct.unpack("!I", crc)[0], (binascii.crc32(answer[:at]) ^ 0x5354554E) & 0xFFFFFFFF)
        # RFC 5769 2.2's sample answer carries 192.0.2.1:32853 as these bytes.
        answer = web_mod.stun_binding_answer(RFC5769_REQUEST, ("192.0.2.1", 32853))
        self.assertEqual(parse_stun(answer)[4][0x0020][1], bytes.fromhex("0001a147e112a643"))

    def test_refuses_what_is_not_an_ipv4_binding_request(self):
        req = RFC5769_REQUEST
        cases = {
            "empty": b"",
            "short head": req[:19],
            "a response": b"\x01\x01" + req[2:],
            "an indication": b"\x00\x11" + req[2:],
            "no magic cookie": req[:4] + b"\x00\x00\x00\x00" + req[8:],
            "length past the end": req[:2] + struct.pack("!H", len(req) - 19) + req[4:],
            "length short of the end": req[:2] + struct.pack("!H", len(req) - 24) + req[4:],
            "length not a multiple of 4": req[:2] + struct.pack("!H", 3) + req[4:20] + b"abc",
        }
        for name, data in cases.items():
            self.assertIsNone(web_mod.stun_binding_answer(data, ("127.0.0.1", 5000)), name)
        self.assertIsNone(web_mod.stun_binding_answer(req, ("::1", 5000)), "IPv6 sender")


class StunSocketTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_binding_request_on_loopback_is_answered_from_the_server_port(self):
        transport, port = await web_mod.start_stun()
        try:
            loop = asyncio.get_running_loop()
            got = loop.create_future()

            class Client(asyncio.DatagramProtocol):
                def datagram_received(self, data, addr):
                    if not got.done():
                        got.set_result((data, addr))
            client, _ = await loop.create_datagram_endpoint(Client, local_addr=("127.0.0.1", 0))
            client.sendto(b"junk", ("127.0.0.1", port))
            client.sendto(RFC5769_REQUEST, ("127.0.0.1", port))
            data, addr = await asyncio.wait_for(got, 5)
            self.assertEqual(addr, ("127.0.0.1", port))
            self.assertEqual(data[:2], b"\x01\x01")
            client.close()
        finally:
            transport.close()


class AuthTest(unittest.TestCase):
    def test_auth_is_base64_hmac_sha256_of_the_device_id(self):
        want = base64.b64encode(hmac.new(b"ad12ab34:0123456789abcdef", DEV.encode(), hashlib.sha256).digest())
        self.assertEqual(web_mod.station_auth(DEV, PASSWORD, LOCAL_KEY), want.decode())
        self.assertEqual(len(web_mod.station_auth(DEV, PASSWORD, LOCAL_KEY)), 44)


class RoutesTest(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        self.dir = tempfile.mkdtemp(prefix="cloud_web_")
        self.state = State(self.dir)
        self.state.write("devices", {DEV: {"localKey": LOCAL_KEY, "p2pPassword": PASSWORD},
                                     "kwnopassword000001": {"localKey": LOCAL_KEY},
                                     "kwnotactive0000001": {"uuid": "x"}})
        self.sent = []
        self.fail_publish = None

        def publish(dev, data):
            if self.fail_publish:
                raise mqttc.MqttError(self.fail_publish)
            self.sent.append((dev, json.loads(json.dumps(data))))
        self.signal = web_mod.WebSignal(self.state, "stun:127.0.0.1:3478", log=lambda _m: None, publish=publish)
        self.signal.loop = asyncio.get_running_loop()
        app = web.Application()
        web_mod.add_routes(app, self.signal)
        self.client = TestClient(TestServer(app))
        await self.client.start_server()

    async def asyncTearDown(self):
        await self.client.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    async def post(self, path, body):
        r = await self.client.post(path, data=body if isinstance(body, (bytes, str)) else json.dumps(body))
        return r.status, await r.json()

    async def station_says(self, header, msg):
        """A station publication as the cloud's listener decodes it."""
        self.signal.on_device_message({"message": {"protocol": 302, "data": {"header": header, "msg": msg}}})
        await asyncio.sleep(0)  # the listener's thread hands it to the loop

    async def test_page_and_devices(self):
        r = await self.client.get("/web/live")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.headers["Content-Type"].startswith("text/html"))
        text = await r.text()
        self.assertIn("/web/offer", text)
        self.assertIn("/web/signal", text)
        r = await self.client.get("/web/devices")
        self.assertEqual(await r.json(), {"devices": [DEV]})

    async def test_offer_answer_and_candidates_travel_as_protocol_302(self):
        status, got = await self.post("/web/offer", {"dev": DEV, "sdp": SDP})
        self.assertEqual(status, 200)
        sid = got["session"]
        dev, offer = self.sent[0]
        self.assertEqual(dev, DEV)
        header, msg = offer["header"], offer["msg"]
        self.assertEqual((header["to"], header["sessionid"], header["type"]), (DEV, sid, "offer"))
        self.assertEqual(msg["sdp"], SDP)
        self.assertEqual(msg["mode"], "webrtc")
        self.assertEqual(msg["auth"], web_mod.station_auth(DEV, PASSWORD, LOCAL_KEY))
        self.assertEqual(msg["token"], [{"urls": "stun:127.0.0.1:3478"}])
        peer = header["from"]

        status, _ = await self.post("/web/candidate", {"session": sid, "candidate": "a=candidate:1 1 udp 1 x 9 typ host"})
        self.assertEqual(status, 200)
        self.assertEqual(self.sent[1][1]["header"]["type"], "candidate")
        self.assertEqual(self.sent[1][1]["msg"], {"candidate": "a=candidate:1 1 udp 1 x 9 typ host", "mode": "webrtc"})

        # Another session's, another peer's and other protocols' messages are not this page's.
        await self.station_says({"from": DEV, "to": peer, "sessionid": "other", "type": "answer"}, {"sdp": "x"})
        await self.station_says({"from": DEV, "to": "someone", "sessionid": sid, "type": "answer"}, {"sdp": "x"})
        self.signal.on_device_message({"message": {"protocol": 4, "data": {"header": {"sessionid": sid}}}})
        self.signal.on_device_message({"error": "cannot open"})
        self.signal.on_device_message({"message": {"protocol": 302, "data": "not json"}})
        self.signal.on_device_message({"message": {"protocol": 302, "data": {"header": "x"}}})
        await self.station_says({"from": DEV, "to": peer, "sessionid": [sid], "type": "answer"}, {"sdp": "x"})
        await self.station_says({"from": DEV, "to": peer, "sessionid": sid, "type": "answer"}, "not an object")
        await self.station_says({"from": DEV, "to": peer, "sessionid": sid, "type": "answer"}, {"sdp": "v=0 answer"})
        await self.station_says({"from": DEV, "to": peer, "sessionid": sid, "type": "candidate"},
                                {"candidate": "a=candidate:2\r\n"})
        r = await self.client.get("/web/signal", params={"session": sid, "wait": "5"})
        self.assertEqual((await r.json())["messages"],
                         [{"type": "answer", "msg": {"sdp": "v=0 answer"}},
                          {"type": "candidate", "msg": {"candidate": "a=candidate:2\r\n"}}])

        # A poll waits for the next message.
        poll = asyncio.ensure_future(self.client.get("/web/signal", params={"session": sid, "wait": "10"}))
        await asyncio.sleep(0.2)
        self.assertFalse(poll.done())
        await self.station_says({"from": DEV, "to": peer, "sessionid": sid, "type": "disconnect"}, {})
        r = await asyncio.wait_for(poll, 5)
        self.assertEqual((await r.json())["messages"], [{"type": "disconnect", "msg": {}}])
        # An empty poll without waiting answers at once.
        r = await self.client.get("/web/signal", params={"session": sid})
        self.assertEqual((await r.json())["messages"], [])

        status, _ = await self.post("/web/hangup", {"session": sid})
        self.assertEqual(status, 200)
        self.assertEqual(self.sent[-1][1]["header"]["type"], "disconnect")
        r = await self.client.get("/web/signal", params={"session": sid})
        self.assertEqual(r.status, 404)

    async def test_bad_requests_get_a_clear_error_and_send_nothing(self):
        cases = [
            ("/web/offer", b"not json", 400, "not JSON"),
            ("/web/offer", b"[1]", 400, "not a JSON object"),
            ("/web/offer", {"dev": DEV}, 400, "\"sdp\" must be a text"),
            ("/web/offer", {"dev": DEV, "sdp": 5}, 400, "\"sdp\" must be a text"),
            ("/web/offer", {"dev": DEV, "sdp": "hello"}, 400, "not an SDP offer"),
            ("/web/offer", {"dev": "kwunknown", "sdp": SDP}, 404, "not known"),
            ("/web/offer", {"dev": "kwnotactive0000001", "sdp": SDP}, 404, "not activated"),
            ("/web/offer", {"dev": "kwnopassword000001", "sdp": SDP}, 409, "P2P password"),
            ("/web/offer", b"{" + b" " * (web_mod.MAX_BODY + 1) + b"}", 413, "larger than"),
            ("/web/candidate", {"session": "nope", "candidate": ""}, 404, "no web session"),
            ("/web/candidate", {"session": "nope"}, 400, "\"candidate\" must be a text"),
            ("/web/hangup", {"session": "nope"}, 404, "no web session"),
        ]
        for path, body, status, text in cases:
            got_status, got = await self.post(path, body)
            self.assertEqual(got_status, status, (path, body if len(str(body)) < 100 else "big"))
            self.assertIn(text, got["error"])
        for query, status in (({"session": "nope"}, 404), ({}, 404), ({"session": "x", "wait": "soon"}, 400),
                              ({"session": "x", "wait": "nan"}, 400)):
            r = await self.client.get("/web/signal", params=query)
            self.assertEqual(r.status, status, query)
            self.assertIn("error", await r.json())
        self.assertEqual(self.sent, [])
        self.assertEqual(self.signal.sessions, {})

    async def test_an_offer_the_broker_does_not_take_leaves_no_session(self):
        self.fail_publish = "broker refused"
        status, got = await self.post("/web/offer", {"dev": DEV, "sdp": SDP})
        self.assertEqual(status, 503)
        self.assertIn("broker refused", got["error"])
        self.assertEqual(self.signal.sessions, {})

    async def test_sessions_are_bounded(self):
        sids = []
        for _ in range(web_mod.MAX_SESSIONS + 3):
            sids.append((await self.post("/web/offer", {"dev": DEV, "sdp": SDP}))[1]["session"])
        self.assertEqual(len(self.signal.sessions), web_mod.MAX_SESSIONS)
        self.assertIn(sids[-1], self.signal.sessions)
        self.assertNotIn(sids[0], self.signal.sessions)


if __name__ == "__main__":
    unittest.main()
