#!/usr/bin/python3
"""Codecs of the emulator against a hand-written device side (openssl,
hashlib, zlib) and known vectors; bad input gets a clear error."""

import base64
import json
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from cloudemu import codec  # noqa: E402
import fake_device as fd  # noqa: E402

KEY = "0123456789abcdef"
T = 1700000000


class Signature(unittest.TestCase):
    def test_query_sign_matches_device_side(self):
        rows = [
            # (api, version, key, uuid, devId, other)
            ("kova.device.config.get", "4.1", "authkey000000001", "uuid0001", None,
             '{"token":"abcdefgh","region":"AY"}'),
            ("kova.device.active", "4.1", "authkey000000001", "uuid0001", None, None),
            ("kova.device.delete.status.get", "1.0", "seckey0000000001", None, "kvdev01", None),
            ("orvo.online.debug.log", None, "seckey0000000001", None, "kvdev01", None),
            ("kova.device.reset", "4.0", "short", None, "kvdev01", None),
        ]
        for api, v, key, uuid, dev_id, other in rows:
            with self.subTest(api=api):
                query, body = fd.make_call(api, v, key, None, T, uuid=uuid, dev_id=dev_id, other=other)
                params = codec.parse_query(query)
                sign = params.pop("sign")
                self.assertEqual(codec.query_sign(params, key), sign)
                self.assertEqual(codec.build_query(params, key), query)
                self.assertEqual(codec.decode_body(body, key), {"t": T})

    def test_sign_text_order(self):
        # Before activation: a, et, other, t, uuid, v, then the auth key.
        params = {"v": "4.1", "uuid": "u", "t": "1", "other": "{}", "et": "1", "a": "x"}
        self.assertEqual(codec.query_sign(params, "K"), fd.md5("a=x||et=1||other={}||t=1||uuid=u||v=4.1||K"))

    def test_body_with_parameters(self):
        query, body = fd.make_call("kova.device.ipc.p2p.config.get", "2.0", KEY, '{"type":4}', T, dev_id="d")
        self.assertEqual(codec.decode_body(body, KEY), {"type": 4, "t": T})
        self.assertEqual(codec.encode_body(codec.add_time('{"type":4}', T), KEY), body)

    def test_answer_opened_by_device_side(self):
        inner = {"success": True, "t": T, "result": {"devId": "kvx", "schema": "[{\"id\":1}]"}}
        outer = codec.encode_answer(inner, KEY, T)
        self.assertEqual(fd.open_answer(outer, KEY), inner)
        self.assertEqual(codec.decode_answer(outer, KEY), inner)
        tampered = dict(outer, t=T + 1)
        with self.assertRaises(codec.CodecError):
            codec.decode_answer(tampered, KEY)

    def test_bad_input(self):
        rows = [
            ("query pair without =", lambda: codec.parse_query("a=1&b")),
            ("repeated key", lambda: codec.parse_query("a=1&a=1")),
            ("empty key", lambda: codec.parse_query("=1")),
            ("body without data=", lambda: codec.decode_body(b"x=00", KEY)),
            ("body not hex", lambda: codec.decode_body(b"data=zz", KEY)),
            ("body odd hex", lambda: codec.decode_body(b"data=ABC", KEY)),
            ("body not whole blocks", lambda: codec.decode_body(b"data=" + b"00" * 15, KEY)),
            ("body bad padding", lambda: codec.decode_body(
                b"data=" + fd.aes_enc(KEY, b"0" * 16)[:16].hex().upper().encode(), KEY)),
            ("body not JSON", lambda: codec.decode_body(codec.encode_body("nope", KEY), KEY)),
            ("body JSON array", lambda: codec.decode_body(codec.encode_body("[1]", KEY), KEY)),
            ("body not ASCII", lambda: codec.decode_body("data=\u00e9".encode(), KEY)),
            ("parameters not an object", lambda: codec.add_time("[1]", 1)),
        ]
        for name, fn in rows:
            with self.subTest(name):
                self.assertRaises(codec.CodecError, fn)


class Frames(unittest.TestCase):
    def test_round_trips_against_device_side(self):
        for n in (0, 1, 5, 6, 7, 20, 100, 1000):
            data = json.dumps({"dps": {"1": "x" * n}}, separators=(",", ":"))
            with self.subTest(n=n):
                f22 = fd.frame22(4, data, T, n, KEY)
                self.assertEqual(codec.pack_frame("2.2", 4, data, n, T, KEY), f22)
                msg, info = codec.open_message(f22, KEY)
                self.assertEqual((msg["data"], info["seq"], info["source"]), (json.loads(data), n, 1))
                f21 = fd.frame21(4, data, T, n, KEY)
                self.assertEqual(codec.pack_frame("2.1", 4, data, n, T, KEY), f21)
                msg, _ = codec.open_message(f21, KEY)
                self.assertEqual((msg["data"], msg["s"]), (json.loads(data), n))
                # And the other way: the device side opens the emulator's frame.
                self.assertEqual(fd.open_frame22(codec.pack_frame("2.2", 5, data, 9, T, KEY), KEY)["data"],
                                 json.loads(data))

    def test_known_vectors(self):
        frame = codec.pack_frame("2.2", 4, '{"dps":{"1":true}}', 1234, T, KEY)
        self.assertEqual(frame.hex(), "322e324ca98dab000004d200000001"
                         "7ab3e01f8314d131c08fe99a6cab7be580d8ec1cdb6e2ac831883039ed6f4dc3"
                         "bbeb9aeb5a767f2b0b6464013a8bf940828d77d4ddb367eb968875b8e963d957")
        self.assertEqual(len(frame), 79)

    def test_padding_boundary(self):
        for plain_len in (15, 16, 17, 31, 32, 33):
            plain = '{"a":"%s"}' % ("x" * (plain_len - 8))
            with self.subTest(plain_len=plain_len):
                self.assertEqual(len(plain), plain_len)
                frame = codec.pack_plain("2.2", plain, 1, KEY)
                self.assertEqual(len(frame), 15 + (plain_len // 16 + 1) * 16)
                self.assertEqual(codec.parse_frame(frame, KEY)[0], plain)

    def test_bad_frames(self):
        good22 = codec.pack_frame("2.2", 4, "{}", 1, T, KEY)
        good21 = codec.pack_frame("2.1", 4, "{}", 1, T, KEY)
        flip = bytearray(good22)
        flip[20] ^= 0x40
        b64_changed = bytearray(good21)
        b64_changed[25] = ord("A") if b64_changed[25] != ord("A") else ord("B")
        not_json = codec.pack_plain("2.2", "not json", 1, KEY)
        no_envelope = codec.pack_plain("2.2", '{"protocol":4}', 1, KEY)
        too_deep = codec.pack_plain("2.1", '{"protocol":4,"t":1,"data":' + "[" * 100000 + "]" * 100000 + "}", 1, KEY)
        not_utf8 = codec.pack_plain("2.2", b'{"protocol":4,"t":1,"data":"\xff"}', 1, KEY)
        # A right CRC over ciphertext that is not whole blocks.
        tail = good22[7:-1]
        short_cipher = b"2.2" + codec.crc32(tail).to_bytes(4, "big") + tail
        rows = [
            ("14 bytes", good22[:14]),
            ("crc changed at byte 20", bytes(flip)),
            ("ciphertext not whole blocks", short_cipher),
            ("2.1 Base64 changed", bytes(b64_changed)),
            ("2.1 not Base64", good21[:19] + b"!!!!"),
            ("unknown version 2.3", b"2.3" + good22[3:]),
            ("plain not JSON", not_json),
            ("envelope lacks members", no_envelope),
            ("nested too deep", too_deep),
            ("plain not UTF-8", not_utf8),
            ("wrong key", good22),
        ]
        for name, frame in rows:
            with self.subTest(name):
                key = "fedcba9876543210" if name == "wrong key" else KEY
                self.assertRaises(codec.CodecError, codec.open_message, frame, key)

    def test_password(self):
        self.assertEqual(codec.mqtt_password(KEY), "61035123906e58e0")
        self.assertEqual(codec.mqtt_password("abc"), fd.mqtt_password("abc"))

    def test_base64_standard_alphabet(self):
        frame = codec.pack_frame("2.1", 4, '{"k":"%s"}' % ("?" * 50), 3, T, KEY)
        b64 = frame[19:].decode()
        self.assertEqual(base64.b64encode(base64.b64decode(b64)).decode(), b64)


class LanFrames(unittest.TestCase):
    """The LAN frame, from its layout (CRC by zlib)."""

    ENV = bytes.fromhex("332e33000000000000000700000001"
                        "30ab6d01538fb9c11f6416403599007dbf65b67ce95436bd1c3a437942ebfdcb")

    def test_vectors(self):
        from cloudemu import lan
        self.assertEqual(lan.encode(0, 9, rc=0).hex(), "000055aa00000000000000090000000c00000000b051ab030000aa55")
        self.assertEqual(lan.encode(5, 9).hex(), "000055aa0000000500000009000000082f04496d0000aa55")
        self.assertEqual(lan.encode(0, 8, self.ENV, rc=0).hex(),
                         "000055aa00000000000000080000003b00000000" + self.ENV.hex() + "9a4304270000aa55")
        self.assertEqual(lan.envelope33('{"1":true}', 7, b"0123456789abcdef", t=1700000000), self.ENV)
        fr, used = lan.decode(lan.encode(0, 8, self.ENV, rc=0))
        self.assertEqual((fr["type"], fr["payload"], used), (8, self.ENV, 75))

    def test_refusals(self):
        from cloudemu import lan
        good = lan.encode(0, 9, rc=0)
        for bad in (good[:-1] + b"\x56", good[:12] + (4).to_bytes(4, "big") + good[16:],
                    good[:12] + (0xFFFFFFF8).to_bytes(4, "big") + good[16:]):
            with self.assertRaises(codec.CodecError):
                lan.decode(bad)
        self.assertEqual(lan.decode(good[:10]), (None, 0))


if __name__ == "__main__":
    unittest.main()
