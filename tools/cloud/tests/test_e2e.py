#!/usr/bin/python3
"""End to end on loopback: cloud_emu serve (strict) with its broker; a fake
device built by hand activates over HTTPS with curl and requests, connects
to mosquitto as MQTT 3.1 with its derived password over TLS, publishes
framed reports that cloud_emu watch decodes, and receives a data-point
command from cloud_emu dp. Every process is stopped by its pid."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fake_device as fd  # noqa: E402

EMU = os.path.join(os.path.dirname(HERE), "cloud_emu")
PY = "/usr/bin/python3"
UUID = "kova-e2e-uuid-0001"
AUTH = "authkeye2e000001"
# Bound of every wait; generous, since a busy machine starts processes slowly.
DEADLINE_S = 60


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie child of ours is not running any more.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def wait_for(pred, what, deadline_s=DEADLINE_S):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for %s" % what)


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="cloud_e2e.")
        self.state = os.path.join(self.dir, "state")
        self.procs = []
        self.serve_log = open(os.path.join(self.dir, "serve.log"), "w")
        self.serve = self.start([PY, "-B", EMU, "serve", "--state", self.state, "--strict",
                                 "--identity", "%s:%s" % (UUID, AUTH)], stdout=self.serve_log)
        ports_file = os.path.join(self.state, "ports.json")
        wait_for(lambda: os.path.exists(ports_file) or self.serve.poll() is not None, "the emulator's ports")
        self.assertIsNone(self.serve.poll(), self.log_text())
        with open(ports_file) as f:
            self.ports = json.load(f)

    def start(self, argv, **kw):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(proc)
        return proc

    def log_text(self):
        self.serve_log.flush()
        with open(os.path.join(self.dir, "serve.log")) as f:
            return f.read()

    def tearDown(self):
        mosq = self.ports.get("mosquitto_pid") if hasattr(self, "ports") else None
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=10)
        if mosq and alive(mosq):
            os.kill(mosq, signal.SIGKILL)
        self.serve_log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def emu(self, *args, timeout=DEADLINE_S):
        out = subprocess.run([PY, "-B", EMU, "--state", self.state] + list(args), capture_output=True, text=True,
                             timeout=timeout)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def api(self, post, name, v, key, body=None, **kw):
        query, form = fd.make_call(name, v, key, body, int(time.time()), **kw)
        return fd.open_answer(post(self.ports["url"], self.ports["ca"], query, form), key)

    def test_tls_suites_of_the_device(self):
        # The device offers ECDHE-RSA with AES-128-CBC (SHA-1 and SHA-256 MACs)
        # over TLS 1.2 and checks the name localhost against the test CA.
        for port in (self.ports["https"], self.ports["mqtts"]):
            for suite in ("ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES128-SHA256"):
                with self.subTest(port=port, suite=suite):
                    out = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2",
                                          "-cipher", suite, "-servername", "localhost", "-verify_hostname",
                                          "localhost", "-verify_return_error", "-CAfile", self.ports["ca"]],
                                         input="", capture_output=True, text=True, timeout=DEADLINE_S)
                    self.assertIn("Cipher is %s" % suite, out.stdout)
                    self.assertIn("Verify return code: 0 (ok)", out.stdout)

    def activate(self):
        token = self.emu("token", "--region", "EU").strip()
        body = json.dumps({"token": token[2:10], "softVer": "1.0.0", "productKey": "pk01", "protocolVer": "2.2",
                           "baselineVer": "30.01", "cadVer": "1.0.1", "cdVer": "1.0.0",
                           "options": "{\"isFK\":false}"}, separators=(",", ":"))
        ans = self.api(fd.post_curl, "kova.device.active", "4.1", AUTH, body, uuid=UUID)
        self.assertTrue(ans["success"], ans)
        return ans["result"]["devId"], ans["result"]["secKey"]

    def test_firmware_offer_and_download(self):
        dev, sec = self.activate()
        image = os.path.join(self.dir, "DSTN517_APP.bin")
        with open(image, "wb") as f:
            f.write(os.urandom(300000))
        self.emu("firmware", image, "--version", "1.2.3")
        ans = self.api(fd.post_requests, "kova.device.upgrade.silent.get", "4.2", sec, '{"subId":null}', dev_id=dev)
        offer = ans["result"]
        self.assertEqual((offer["version"], offer["size"], offer["type"]), ("1.2.3", "300000", 0))
        # The keyed digest, computed by the shell's tools.
        sha = subprocess.run(["sha256sum", image], capture_output=True, text=True, check=True,
                             timeout=30).stdout.split()[0].upper()
        mac = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", sec, "-r"], input=sha, capture_output=True,
                             text=True, check=True, timeout=30).stdout.split()[0].upper()
        self.assertEqual(offer["hmac"], mac)
        with open(image, "rb") as f:
            data = f.read()

        def get(rng=None):
            argv = ["curl", "-sS", "--max-time", "10", "--cacert", self.ports["ca"], "-D", "-", "-o",
                    os.path.join(self.dir, "got")]
            if rng:
                argv += ["-r", rng]
            out = subprocess.run(argv + [offer["httpsUrl"]], capture_output=True, text=True, timeout=20)
            with open(os.path.join(self.dir, "got"), "rb") as f:
                return out.returncode, out.stdout, f.read()

        rc, head, body = get("1000-")
        self.assertEqual((rc, head.split()[1], body), (0, "206", data[1000:]))
        self.assertIn("Accept-Ranges: bytes", head)
        rc, head, body = get()
        self.assertEqual((rc, head.split()[1], body), (0, "200", data))
        self.emu("firmware", image, "--version", "1.2.3", "--mode", "norange")
        rc, head, body = get("1000-")
        self.assertEqual((rc, head.split()[1], body), (0, "200", data))
        self.assertIn("Accept-Ranges: none", head)
        self.emu("firmware", image, "--version", "1.2.3", "--mode", "drop:5000")
        rc, head, body = get()
        self.assertNotEqual(rc, 0)
        self.assertEqual(body, data[:5000])
        rc, head, body = get("5000-")
        self.assertEqual((rc, head.split()[1], body), (0, "206", data[5000:]))
        # Withdrawn: nothing offered.
        self.emu("firmware", "--clear")
        ans = self.api(fd.post_requests, "kova.device.upgrade.get", "4.2", sec, '{"type":0}', dev_id=dev)
        self.assertEqual(ans["result"], {})

    def test_activate_publish_watch_command(self):
        token = self.emu("token", "--region", "EU").strip()
        self.assertEqual(len(token), 14)

        # Bootstrap: the raw JSON of "other" goes unencoded, as curl sends it.
        ans = self.api(fd.post_curl, "kova.device.config.get", "4.1", AUTH, uuid=UUID,
                       other='{"token":"%s","region":"%s"}' % (token[2:10], token[:2]))
        self.assertTrue(ans["success"], ans)
        urls = ans["result"]
        self.assertEqual(urls["httpsUrl"], self.ports["url"])
        self.assertEqual(urls["mqttsUrl"], "localhost:%d" % self.ports["mqtts"])

        body = json.dumps({"token": token[2:10], "softVer": "1.0.0", "productKey": "pk01", "protocolVer": "2.2",
                           "baselineVer": "30.01", "modules": "[{\"type\":9,\"softVer\":\"1.0.0\",\"online\":true}]",
                           "cadVer": "1.0.1", "cdVer": "1.0.0", "options": "{\"isFK\":false}"},
                          separators=(",", ":"))
        ans = self.api(fd.post_curl, "kova.device.active", "4.1", AUTH, body, uuid=UUID)
        self.assertTrue(ans["success"], ans)
        dev, sec, lck = ans["result"]["devId"], ans["result"]["secKey"], ans["result"]["localKey"]

        for name, v, b in (("kova.device.ipc.password.update", "1.0", '{"password":"ad00ff11"}'),
                           ("kova.device.ipc.p2p.config.get", "2.0", '{"type":4}'),
                           ("kova.device.dynamic.config.get", "1.0", None),
                           ("kova.device.upgrade.silent.get", "4.2", '{"subId":null}')):
            with self.subTest(name):
                self.assertTrue(self.api(fd.post_requests, name, v, sec, b, dev_id=dev)["success"])

        # Strict refusals over the wire.
        query, form = fd.make_call("kova.device.delete.status.get", "1.0", sec, None, 12, dev_id=dev)
        ans = fd.post_requests(self.ports["url"], self.ports["ca"], query, form)
        self.assertEqual((ans["e"], ans["errorCode"]), (False, "EXPIRE"))
        query, form = fd.make_call("kova.device.delete.status.get", "1.0", sec, None, int(time.time()),
                                   dev_id=dev, bad_sign=True)
        ans = fd.post_curl(self.ports["url"], self.ports["ca"], query, form)
        self.assertEqual((ans["e"], ans["errorCode"]), (False, "signature error"))

        # The device publishes framed reports; watch prints them decoded.
        ready = os.path.join(self.dir, "watch.ready")
        watch = self.start([PY, "-B", EMU, "--state", self.state, "watch", dev, "--count", "2", "--timeout",
                            str(DEADLINE_S), "--ready-file", ready], stdout=subprocess.PIPE, text=True)
        wait_for(lambda: os.path.exists(ready) or watch.poll() is not None, "watch to subscribe")
        password = fd.mqtt_password(sec)
        frames = [fd.frame22(4, '{"dps":{"101":true}}', int(time.time()), 4660, lck),
                  fd.frame21(4, '{"dps":{"134":false}}', int(time.time()), 4661, lck)]
        for i, frame in enumerate(frames):
            path = os.path.join(self.dir, "frame%d" % i)
            with open(path, "wb") as f:
                f.write(frame)
            self.publish_as_device(dev, password, path)
        out, _ = watch.communicate(timeout=DEADLINE_S + 10)
        self.assertEqual(watch.returncode, 0)
        msgs = [json.loads(line) for line in out.splitlines()]
        self.assertEqual([m["message"]["data"] for m in msgs], [{"dps": {"101": True}}, {"dps": {"134": False}}])
        self.assertEqual([m["pv"] for m in msgs], ["2.2", "2.1"])
        self.assertEqual(msgs[0]["seq"], 4660)
        self.assertEqual(msgs[1]["message"]["s"], 4661)

        # A data-point command reaches the device's input topic, framed for it.
        sub = self.start(["mosquitto_sub", "-V", "mqttv31", "-h", "localhost", "-p", str(self.ports["mqtts"]),
                          "--cafile", self.ports["ca"], "-i", dev, "-u", dev, "-P", password,
                          "-t", "smart/device/in/" + dev, "-C", "1", "-W", str(DEADLINE_S), "-F", "%x"],
                         stdout=subprocess.PIPE, text=True)
        wait_for(lambda: "%s 0 smart/device/in/%s" % (dev, dev) in self.mosquitto_log(),
                 "the device's subscription")
        self.emu("dp", "--ack-id", "ack-7", dev, '{"101":false,"108":"2"}')
        hex_frame, _ = sub.communicate(timeout=DEADLINE_S + 10)
        msg = fd.open_frame22(bytes.fromhex(hex_frame.strip()), lck)
        self.assertEqual((msg["protocol"], msg["ackId"]), (5, "ack-7"))
        self.assertEqual(msg["data"], {"devId": dev, "dps": {"101": False, "108": "2"}})
        self.assertLessEqual(abs(msg["t"] - time.time()), 60)

        # Messages a line each over one connection: each answered in turn, a
        # bad line with its error, the good ones framed for the device.
        sub = self.start(["mosquitto_sub", "-V", "mqttv31", "-h", "localhost", "-p", str(self.ports["mqtts"]),
                          "--cafile", self.ports["ca"], "-i", dev, "-u", dev, "-P", password,
                          "-t", "smart/device/in/" + dev, "-C", "2", "-W", str(DEADLINE_S), "-F", "%x"],
                         stdout=subprocess.PIPE, text=True)
        subscribed = self.mosquitto_log().count("%s 0 smart/device/in/%s" % (dev, dev))
        wait_for(lambda: self.mosquitto_log().count("%s 0 smart/device/in/%s" % (dev, dev)) > subscribed,
                 "the device's second subscription")
        ready = os.path.join(self.state, "send-lines.ready")
        lines = subprocess.run([PY, "-B", EMU, "--state", self.state, "send-lines", "--ready-file", ready, dev],
                               input='302 {"n":1}\n302 [1]\n302 {\n302 {"n":2}\n', capture_output=True,
                               text=True, timeout=DEADLINE_S)
        self.assertEqual(lines.returncode, 0, lines.stderr)
        with open(ready) as f:  # written once its broker connection was up
            self.assertEqual(f.read(), "ready\n")
        answers = [json.loads(line) for line in lines.stdout.splitlines()]
        self.assertEqual([a["ok"] for a in answers], [True, False, False, True], answers)
        hex_frames, _ = sub.communicate(timeout=DEADLINE_S + 10)
        got = [fd.open_frame22(bytes.fromhex(h.strip()), lck) for h in hex_frames.split()]
        self.assertEqual([(m["protocol"], m["data"]) for m in got], [(302, {"n": 1}), (302, {"n": 2})])

        self.assertIn("a=kova.device.config.get sign=ok key=auth_key", self.log_text())
        # Stopping the emulator by its pid stops the broker it started.
        mosq = self.ports["mosquitto_pid"]
        self.assertTrue(alive(mosq))
        self.serve.send_signal(signal.SIGTERM)
        self.assertEqual(self.serve.wait(timeout=DEADLINE_S), 0)
        wait_for(lambda: not alive(mosq), "mosquitto to stop")
        # The device side spoke MQTT 3.1 ("p1") with its id as user name.
        self.assertIn("as %s (p1, c1, k60, u'%s')" % (dev, dev), self.mosquitto_log())

    def mosquitto_log(self):
        try:
            with open(os.path.join(self.state, "mosquitto.log")) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def publish_as_device(self, dev, password, path):
        # The broker learns the device's password by a reload just after the
        # activation answer: retry a refused connection a few times.
        for _ in range(20):
            out = subprocess.run(["mosquitto_pub", "-V", "mqttv31", "-h", "localhost", "-p",
                                  str(self.ports["mqtts"]), "--cafile", self.ports["ca"], "-i", dev, "-u", dev,
                                  "-P", password, "-t", "smart/device/out/" + dev, "-q", "1", "-f", path],
                                 capture_output=True, text=True, timeout=DEADLINE_S)
            if out.returncode == 0:
                return
            time.sleep(0.25)
        self.fail("device could not publish: %s" % out.stderr)


if __name__ == "__main__":
    unittest.main()
