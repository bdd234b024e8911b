#!/usr/bin/python3
"""The API without a network: every call of the activation path and after
it is answered, strict mode refuses with the right error texts, scripted
answers are served in order. Calls are built by the hand-written device
side, so the emulator's own codec is not trusted to check itself."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(0, HERE)

from cloudemu import api as api_mod  # noqa: E402
from cloudemu.state import State  # noqa: E402
import fake_device as fd  # noqa: E402

UUID = "kova-test-uuid-0001"
AUTH = "authkeytest00001"
URL_KEYS = ("httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl")


class Clock:
    def __init__(self, t):
        self.t = t

    def __call__(self):
        return self.t


class ApiCase(unittest.TestCase):
    strict = True

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cloud_api_test.")
        self.state = State(self.dir)
        self.state.add_identity(UUID, AUTH)
        self.clock = Clock(1800000000)
        self.lines = []
        self.activated = []
        self.resets = []
        self.api = api_mod.Api(self.state, {k: "https://localhost:1/d.json" for k in URL_KEYS}, strict=self.strict,
                               clock=self.clock, log=self.lines.append,
                               on_activate=lambda d, rec: self.activated.append((d, rec["secKey"])),
                               on_reset=self.resets.append)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def call(self, api, v, key, body=None, uuid=None, dev_id=None, other=None, t=None, bad_sign=False):
        t = self.clock.t if t is None else t
        query, form = fd.make_call(api, v, key, body, t, uuid=uuid, dev_id=dev_id, other=other, bad_sign=bad_sign)
        answer = self.api.handle(query, form.encode())
        json.dumps(answer)  # every answer is plain JSON
        return answer

    def activate(self, token=None):
        token = token or self.state.issue_token("EU", self.clock.t)
        body = json.dumps({"token": token[2:10], "softVer": "1.0.0", "productKey": "pk01", "protocolVer": "2.2",
                           "baselineVer": "30.01",
                           "modules": "[{\"type\":9,\"softVer\":\"1.0.0\",\"online\":true}]",
                           "skillParam": "{\"type\":4,\"skill\":{\"localStorage\":1}}",
                           "cadVer": "1.0.1", "cdVer": "1.0.0", "options": "{\"isFK\":false}"},
                          separators=(",", ":"))
        return fd.open_answer(self.call("kova.device.active", "4.1", AUTH, body, uuid=UUID), AUTH)


class EveryCall(ApiCase):
    def test_activation_path_and_after(self):
        token = self.state.issue_token("EU", self.clock.t)
        self.assertEqual(len(token), 14)
        ans = fd.open_answer(self.call("kova.device.config.get", "4.1", AUTH, uuid=UUID,
                                       other='{"token":"%s","region":"EU"}' % token[2:10]), AUTH)
        self.assertTrue(ans["success"])
        self.assertEqual(ans["t"], self.clock.t)
        for k in URL_KEYS:
            self.assertLessEqual(len(ans["result"][k]), 128)
        self.assertIn("stdTimeZone", ans["result"])
        self.assertIsInstance(ans["result"]["dstIntervals"], list)

        ans = self.activate(token)
        self.assertTrue(ans["success"], ans)
        res = ans["result"]
        dev, sec, lck = res["devId"], res["secKey"], res["localKey"]
        self.assertLessEqual(len(dev), 25)
        self.assertEqual((len(sec), len(lck)), (16, 16))
        self.assertLessEqual(len(res["schemaId"]), 16)
        schema = json.loads(res["schema"])
        ids = {d["id"] for d in schema}
        for dp in (101, 105, 110, 115, 134, 148, 154, 185, 232, 239, 240, 241, 242):
            self.assertIn(dp, ids)
        self.assertIn("p2pId", res["skillResult"])
        self.assertEqual(self.activated, [(dev, sec)])

        versions = ("[{\\\"type\\\":0,\\\"protocolVer\\\":\\\"2.2\\\",\\\"baselineVer\\\":\\\"30.01\\\","
                    "\\\"softVer\\\":\\\"1.0.0\\\",\\\"cadVer\\\":\\\"1.0.1\\\",\\\"cdVer\\\":\\\"1.0.0\\\"}]")
        calls = [
            ("kova.device.ipc.password.update", "1.0", '{"password":"ad01a2b3"}', None),
            ("kova.device.ipc.p2p.config.get", "2.0", '{"type":4}', ("p2pId", "initStr", "crcKey", "p2pKey",
                                                                   "wakeupServerKey", "wakeupServerList", "type")),
            ("kova.device.versions.update", "4.1", '{"versions":"%s"}' % versions, None),
            ("kova.device.skill.update", "1.0", '{"skill":"{\\"localStorage\\":1}"}', None),
            ("orvo.online.debug.log", None, '{"data":"do\'t support get reset reason"}', None),
            ("kova.device.dynamic.config.get", "1.0", None, ("config", "ackId")),
            ("kova.device.upgrade.silent.get", "4.2", '{"subId":null}', None),
            ("kova.device.upgrade.get", "4.2", '{"type":0}', None),
            ("kova.device.upgrade.status.update", "4.1", '{"type":0,"upgradeStatus":2}', None),
            ("kova.device.region.config.get", "1.0", '{"region":"EU", "env":"prod"}', URL_KEYS),
            ("kova.device.delete.status.get", "1.0", None, None),
            ("kova.device.token.create", "1.0", None, ("token",)),
            ("kova.device.ipc.storage.secret.get", "1.0", None, ("encryptKey",)),
            ("kova.device.restriction.config.get", "1.0", None, ("storage",)),
            ("kova.device.timer.count", "4.0", '{"devId":"%s","lastFetchTime":"0"}' % dev, ("lastFetchTime", "count")),
            ("kova.device.timer.get", "4.0", '{"devId":"%s","offset":"0","limit":"6"}' % dev, ("timers",)),
            ("kova.device.log.report", "1.0", '{"type":"ipc_log","data":"x"}', None),
        ]
        for api, v, body, members in calls:
            with self.subTest(api=api):
                ans = fd.open_answer(self.call(api, v, sec, body, dev_id=dev), sec)
                self.assertTrue(ans.get("success"), ans)
                self.assertEqual(ans["t"], self.clock.t)
                for m in members or ():
                    self.assertIn(m, ans["result"])

        stored = self.state.device(dev)
        self.assertEqual(stored["p2pPassword"], "ad01a2b3")
        self.assertEqual(stored["versions"][0]["protocolVer"], "2.2")
        ack = stored["pendingAckId"]
        ans = fd.open_answer(self.call("kova.device.dynamic.config.ack", "1.0", sec, '{"ackId":"%s"}' % ack,
                                       dev_id=dev), sec)
        self.assertTrue(ans["success"])
        self.assertEqual(self.state.device(dev)["ackedAckId"], ack)

        new_token = fd.open_answer(self.call("kova.device.token.create", "1.0", sec, dev_id=dev), sec)
        self.assertEqual(len(new_token["result"]["token"]), 12)

        ans = fd.open_answer(self.call("kova.device.reset", "4.0", sec, dev_id=dev), sec)
        self.assertTrue(ans["success"])
        self.assertEqual(self.resets, [dev])
        ans = fd.open_answer(self.call("kova.device.delete.status.get", "1.0", sec, dev_id=dev), sec)
        self.assertEqual(ans["errorCode"], "GATEWAY_NOT_EXISTS")

        # Secrets never reach the log.
        for line in self.lines:
            for secret in (sec, lck, AUTH, token[2:10], "ad01a2b3"):
                self.assertNotIn(secret, line)

    def test_reactivation_keeps_the_device_id(self):
        first = self.activate()["result"]
        second = self.activate()["result"]
        self.assertEqual(first["devId"], second["devId"])
        self.assertNotEqual(first["secKey"], second["secKey"])


class StrictRefusals(ApiCase):
    def test_refusals(self):
        res = self.activate()["result"]
        dev, sec = res["devId"], res["secKey"]
        now = self.clock.t
        rows = [
            # (name, arguments, errorCode, plain answer)
            ("bad signature", dict(api="kova.device.delete.status.get", v="1.0", key=sec, dev_id=dev, bad_sign=True),
             "signature error", True),
            ("wrong key", dict(api="kova.device.delete.status.get", v="1.0", key="0000000000000000", dev_id=dev),
             "signature error", True),
            ("time too old", dict(api="kova.device.delete.status.get", v="1.0", key=sec, dev_id=dev, t=now - 601),
             "EXPIRE", True),
            ("time ahead", dict(api="kova.device.delete.status.get", v="1.0", key=sec, dev_id=dev, t=now + 601),
             "EXPIRE", True),
            ("clock at zero after boot", dict(api="kova.device.config.get", v="4.1", key=AUTH, uuid=UUID, t=5),
             "EXPIRE", True),
            ("unknown device id", dict(api="kova.device.delete.status.get", v="1.0", key=sec, dev_id="kvnobody"),
             "GATEWAY_NOT_EXISTS", True),
            ("unknown uuid", dict(api="kova.device.config.get", v="4.1", key=AUTH, uuid="nobody"),
             "GATEWAY_NOT_EXISTS", True),
            ("unknown API", dict(api="kova.device.nothing", v="1.0", key=sec, dev_id=dev),
             "API_OR_API_VERSION_WRONG", False),
            ("wrong version", dict(api="kova.device.delete.status.get", v="2.0", key=sec, dev_id=dev),
             "API_OR_API_VERSION_WRONG", False),
            ("after-activation API with uuid", dict(api="kova.device.delete.status.get", v="1.0", key=AUTH,
                                                    uuid=UUID), "DEV_ID_ILLEGAL", False),
        ]
        for name, kw, code, plain in rows:
            with self.subTest(name):
                key = kw["key"]
                ans = self.call(kw.pop("api"), kw.pop("v"), kw.pop("key"), **kw)
                self.assertEqual(ans.get("e") is False, plain, ans)
                opened = fd.open_answer(ans, key if not plain else None)
                self.assertFalse(opened["success"])
                self.assertEqual(opened["errorCode"], code)
                self.assertIn("t", opened)
        # EXPIRE carries an errorMsg, as the cloud's refusals do.
        ans = self.call("kova.device.delete.status.get", "1.0", sec, dev_id=dev, t=now - 3600)
        self.assertTrue(ans["errorMsg"])

    def test_unknown_token_refused(self):
        ans = self.activate(token="AYzzzzzzzz0000")
        self.assertFalse(ans["success"])
        self.assertEqual(ans["errorCode"], "TOKEN_INVALID")

    def test_activation_fields_checked(self):
        good = {"token": self.state.issue_token("EU", self.clock.t)[2:10], "softVer": "1.0.0", "productKey": "pk01",
                "protocolVer": "2.2", "baselineVer": "30.01", "cadVer": "1.0.1", "cdVer": "1.0.0",
                "options": "{\"isFK\":false}"}
        rows = [
            ("no softVer", {"softVer": None}),
            ("no productKey", {"productKey": None}),
            ("no baselineVer", {"baselineVer": None}),
            ("no cadVer", {"cadVer": None}),
            ("no cdVer", {"cdVer": None}),
            ("no options", {"options": None}),
            ("options as an object", {"options": {"isFK": False}}),
            ("modules as an array", {"modules": [{"type": 9, "softVer": "1.0.0", "online": True}]}),
            ("modules not JSON", {"modules": "[{\"type\":9,"}),
            ("skillParam as an object", {"skillParam": {"type": 4}}),
            ("protocolVer 2.3", {"protocolVer": "2.3"}),
            ("softVer a number", {"softVer": 1}),
        ]
        for name, change in rows:
            with self.subTest(name):
                body = dict(good)
                body.update(change)
                body = {k: v for k, v in body.items() if v is not None}
                ans = fd.open_answer(self.call("kova.device.active", "4.1", AUTH, json.dumps(body), uuid=UUID), AUTH)
                self.assertEqual((ans["success"], ans["errorCode"]), (False, "PARAM_ILLEGAL"))
        self.assertEqual(self.activated, [])
        ans = fd.open_answer(self.call("kova.device.active", "4.1", AUTH, json.dumps(good), uuid=UUID), AUTH)
        self.assertTrue(ans["success"], ans)

    def test_bad_bodies(self):
        rows = [
            ("no data=", "x=1"),
            ("not hex", "data=XYZ"),
            ("not whole blocks", "data=" + "00" * 15),
            ("not JSON", "data=" + fd.aes_enc(AUTH, b"hello").hex().upper()),
            ("not UTF-8", "data=" + fd.aes_enc(AUTH, b'{"a":"\xff"}').hex().upper()),
            ("nested too deep", "data=" + fd.aes_enc(AUTH, b'{"a":' + b"[" * 100000 + b"]" * 100000 + b"}").hex().upper()),
        ]
        query, _ = fd.make_call("kova.device.config.get", "4.1", AUTH, None, self.clock.t, uuid=UUID)
        for name, body in rows:
            with self.subTest(name):
                ans = self.api.handle(query, body.encode())
                self.assertEqual((ans["e"], ans["success"], ans["errorCode"]), (False, False, "signature error"))
        for name, raw in (("pair without =", "a=x&b"), ("repeated key", "a=x&a=y")):
            with self.subTest(name):
                ans = self.api.handle(raw, b"data=00")
                self.assertEqual(ans["errorCode"], "PARAM_ILLEGAL")

    def test_a_failing_handler_gives_the_clouds_failure_answer(self):
        res = self.activate()["result"]
        dev, sec = res["devId"], res["secKey"]

        def broken(call):
            return 1 // 0
        self.api.table["kova.device.delete.status.get"] = (("1.0",), "devId", broken)
        ans = fd.open_answer(self.call("kova.device.delete.status.get", "1.0", sec, dev_id=dev), sec)
        self.assertEqual((ans["success"], ans["errorCode"]), (False, "REMOTE_API_RUN_UNKNOW_FAILED"))
        self.assertTrue(any("ZeroDivisionError" in line for line in self.lines))

    def test_scripted_answers_in_order(self):
        res = self.activate()["result"]
        dev, sec = res["devId"], res["secKey"]
        with self.state.update("answers") as answers:
            answers["kova.device.delete.status.get"] = [
                {"errorCode": "DEVICE_HAS_RESET_FACTORY", "errorMsg": "removed by the app", "times": 2},
                {"result": {"x": 1}, "plain": True}]
        seen = []
        for _ in range(4):
            ans = fd.open_answer(self.call("kova.device.delete.status.get", "1.0", sec, dev_id=dev), sec)
            seen.append(ans.get("errorCode") or ans.get("result"))
        self.assertEqual(seen, ["DEVICE_HAS_RESET_FACTORY", "DEVICE_HAS_RESET_FACTORY", {"x": 1}, {}])
        # An API the emulator does not serve itself can be scripted too.
        storage = {"ak": "a", "sk": "s", "bucket": "b", "endpoint": "e", "provider": "s3", "token": "t"}
        with self.state.update("answers") as answers:
            answers["kova.device.ai.config.get"] = [{"result": storage}]
        ans = fd.open_answer(self.call("kova.device.ai.config.get", "1.0", sec, '{"type":"MediaStor"}',
                                       dev_id=dev), sec)
        self.assertEqual(ans["result"], storage)
        ans = fd.open_answer(self.call("kova.device.ai.config.get", "1.0", sec, '{"type":"MediaStor"}',
                                       dev_id=dev), sec)
        self.assertEqual(ans["errorCode"], "API_OR_API_VERSION_WRONG")


class Settings(ApiCase):
    def test_clock_offset_and_time_zone(self):
        with self.state.update("settings") as settings:
            settings.update({"clockOffset": 3600, "stdTimeZone": "+08:00", "dstIntervals": []})
        # The server's own time moved: the device's time is an hour behind it.
        ans = self.call("kova.device.config.get", "4.1", AUTH, uuid=UUID)
        self.assertEqual(ans["errorCode"], "EXPIRE")
        ans = fd.open_answer(self.call("kova.device.config.get", "4.1", AUTH, uuid=UUID, t=self.clock.t + 3600),
                             AUTH)
        self.assertEqual((ans["t"], ans["result"]["stdTimeZone"], ans["result"]["dstIntervals"]),
                         (self.clock.t + 3600, "+08:00", []))

    def test_caller_texts_are_kept(self):
        res = self.activate()["result"]
        dev, sec = res["devId"], res["secKey"]
        for api in ("kova.device.property.save", "kova.device.timer.log.upload",
                    "kova.device.construction.config.upload"):
            with self.subTest(api):
                ans = fd.open_answer(self.call(api, "1.0", sec, '{"k":"%s"}' % api, dev_id=dev), sec)
                self.assertTrue(ans["success"])
                self.assertEqual(self.state.device(dev)["uploads"][api], {"k": api})

    def test_face_reports_are_kept_and_strangers_get_new_ids(self):
        res = self.activate()["result"]
        dev, sec = res["devId"], res["secKey"]
        body = '{"v":0,"face":"/face/face_1.jpg","scene":"/face/scene_1.jpg","sampleVersion":0,"faceId":3}'
        ans = fd.open_answer(self.call("kova.device.ai.face.report", "2.0", sec, body, dev_id=dev), sec)
        self.assertTrue(ans["success"])
        self.assertEqual(self.state.device(dev)["uploads"]["kova.device.ai.face.report"]["faceId"], 3)
        ids = [fd.open_answer(self.call("kova.device.ai.face.new.stranger.report", "2.0", sec, body, dev_id=dev),
                              sec)["result"] for _ in range(2)]
        self.assertEqual(ids, [1001, 1002])
        ans = fd.open_answer(self.call("kova.device.ai.face.aquaintance.sample.get", "2.0", sec, '{"v":2}',
                                       dev_id=dev), sec)
        self.assertEqual(ans["result"], {"acquaintance": []})


class Lenient(ApiCase):
    strict = False

    def test_lenient_mode_serves_bad_signature_and_old_time(self):
        ans = self.call("kova.device.config.get", "4.1", AUTH, uuid=UUID, t=5, bad_sign=True)
        opened = fd.open_answer(ans, AUTH)
        self.assertTrue(opened["success"])
        self.assertTrue(any("sign=BAD" in line for line in self.lines))

    def test_lenient_mode_takes_an_unknown_token(self):
        self.assertTrue(self.activate(token="AYzzzzzzzz0000")["success"])

    def test_lenient_mode_takes_sparse_activation_fields(self):
        body = json.dumps({"token": "zzzzzzzz", "protocolVer": "2.1", "modules": [{"type": 9}]})
        ans = fd.open_answer(self.call("kova.device.active", "4.1", AUTH, body, uuid=UUID), AUTH)
        self.assertTrue(ans["success"], ans)


class CommandLine(unittest.TestCase):
    def test_clear_errors_without_a_server(self):
        emu = os.path.join(os.path.dirname(HERE), "cloud_emu")
        with tempfile.TemporaryDirectory(prefix="cloud_cli_test.") as state:
            rows = [
                (["dp", "kvnobody", '{"101":true}'], "not known"),
                (["send", "kvnobody", "5", '{"dps":{}}'], "not known"),
                (["watch", "kvnobody", "--timeout", "1"], "is cloud_emu serve running"),
                (["dp", "kvnobody", "{"], "not JSON"),
                (["dp", "kvnobody", '{"300":true}'], "1 to 255"),
            ]
            for argv, text in rows:
                with self.subTest(argv):
                    out = subprocess.run(["/usr/bin/python3", "-B", emu, "--state", state] + argv,
                                         capture_output=True, text=True, timeout=30)
                    self.assertNotEqual(out.returncode, 0)
                    self.assertIn(text, out.stderr)
                    self.assertNotIn("Traceback", out.stderr)


if __name__ == "__main__":
    unittest.main()
