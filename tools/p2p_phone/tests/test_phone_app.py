#!/usr/bin/python3
"""The phone app's pure pieces: the command line (every bad argument is a
usage error with one JSON line and status 2), the DP report filter."""
import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stderr, redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from phoneapp import cli  # noqa: E402
from phoneapp.cloud import Cloud, Failure, reported_dps  # noqa: E402


def run_main(argv):
    out, err = io.StringIO(), io.StringIO()
    with redirect_stdout(out), redirect_stderr(err):
        rc = cli.main(argv)
    lines = out.getvalue().splitlines()
    return rc, lines, err.getvalue()


class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.state = self.tmp.name
        self.phone = os.path.join(self.tmp.name, "p2p_phone")
        with open(self.phone, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.phone, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def test_usage_errors(self):
        s = ["--state", None]
        rows = [
            ("no state", ["wait-online"], "--state"),
            ("no command", s, "required"),
            ("unknown command", s + ["ring"], "invalid choice"),
            ("DP id out of range", s + ["dp", "get", "256"], "1 to 255"),
            ("DP id not a number", s + ["dp", "get", "x"], "1 to 255"),
            ("dp without get/set", s + ["dp"], "required"),
            ("set not JSON", s + ["dp", "set", "{"], "not JSON"),
            ("set not an object", s + ["dp", "set", "[1]"], "JSON object"),
            ("set an empty object", s + ["dp", "set", "{}"], "JSON object"),
            ("set a bad DP id", s + ["dp", "set", '{"0":true}'], "1 to 255"),
            ("negative time-out", ["--timeout", "-1"] + s + ["wait-online"], "seconds"),
            ("time-out not a number", ["--timeout", "soon"] + s + ["wait-online"], "seconds"),
            ("wait-online zero seconds", s + ["wait-online", "--seconds", "0"], "seconds"),
            ("provision without root", s + ["provision"], "--root"),
            ("live without p2p_phone", s + ["live", "--seconds", "5", "--out", "a.h264"], "--p2p-phone"),
            ("live without seconds", s + ["--p2p-phone", "P", "live", "--out", "a.h264"], "--seconds"),
            ("live into a non-h264 file", s + ["--p2p-phone", "P", "live", "--seconds", "1", "--out", "a.mp4"],
             ".h264"),
            ("p2p_phone not executable", s + ["--p2p-phone", "/nonexistent", "talk", "--wav", "a.wav"],
             "not an executable"),
            ("records bad day", s + ["--p2p-phone", "P", "records", "--day", "2026-12-13"], "YYYYMMDD"),
            ("records impossible day", s + ["--p2p-phone", "P", "records", "--day", "20261332"], "not a date"),
            ("playback event not a number", s + ["--p2p-phone", "P", "playback", "abc", "--out", "a.h264"],
             "EVENT"),
            ("playback event too big", s + ["--p2p-phone", "P", "playback", "4294967296", "--out", "a.h264"],
             "EVENT"),
            ("download into a .mp4", s + ["--p2p-phone", "P", "download", "100", "--out", "a.mp4"], ".media"),
        ]
        for name, argv, words in rows:
            with self.subTest(name):
                argv = [self.state if a is None else self.phone if a == "P" else a for a in argv]
                rc, lines, err = run_main(argv)
                self.assertEqual(rc, 2, (lines, err))
                self.assertEqual(len(lines), 1, lines)
                out = json.loads(lines[0])
                self.assertIs(out["ok"], False)
                self.assertIn(words, out["error"])
                self.assertIn(words, err)

    def test_good_arguments_parse(self):
        rows = [
            (["dp", "get"], lambda a: a.ids == []),
            (["dp", "get", "110", "241"], lambda a: a.ids == [110, 241]),
            (["dp", "set", '{"241":true}'], lambda a: a.json == {"241": True}),
            (["--timeout", "5", "wait-online"], lambda a: a.seconds == 5.0),
            (["wait-online", "--seconds", "90"], lambda a: a.seconds == 90.0),
            (["--p2p-phone", "P", "live", "--seconds", "10", "--out", "v.h264", "--audio", "a.wav", "--sub"],
             lambda a: a.seconds == 10 and a.sub and a.audio == "a.wav"),
            (["--p2p-phone", "P", "records", "--day", "20261213"], lambda a: a.day == "20261213"),
            (["--p2p-phone", "P", "playback", "1765584000", "--out", "p.h264"], lambda a: a.event == 1765584000),
            (["--p2p-phone", "P", "download", "1765584000", "--out", "d.media"], lambda a: a.out == "d.media"),
            (["events", "--out-dir", "pics"], lambda a: a.out_dir == "pics"),
            (["provision", "--root", "r"], lambda a: a.ssid == "Home" and a.passwd == "homepass1"),
        ]
        for argv, ok in rows:
            with self.subTest(" ".join(argv)):
                argv = [self.phone if a == "P" else a for a in argv]
                args = cli.parse(["--state", self.state] + argv)
                self.assertTrue(ok(args), vars(args))

    def test_failures_are_one_line_and_status_1(self):
        rows = [
            ("no state folder", ["--state", os.path.join(self.state, "absent"), "wait-online"], "no emulator state"),
            ("no server", ["--state", self.state, "dp", "get", "110"], "not running"),
            ("no board root", ["--state", self.state, "provision", "--root", os.path.join(self.state, "x")],
             "no board root"),
        ]
        for name, argv, words in rows:
            with self.subTest(name):
                rc, lines, err = run_main(argv)
                self.assertEqual(rc, 1, (lines, err))
                self.assertEqual(len(lines), 1, lines)
                out = json.loads(lines[0])
                self.assertIs(out["ok"], False)
                self.assertIn(words, out["error"])


class Devices(unittest.TestCase):
    def test_pick_device(self):
        with tempfile.TemporaryDirectory() as d:
            cloud = Cloud(d)
            with self.assertRaisesRegex(Failure, "no activated device"):
                cloud.pick_device(None)
            with open(os.path.join(d, "devices.json"), "w") as f:
                json.dump({"kv1": {"active": True}, "kv2": {"active": False}}, f)
            self.assertEqual(cloud.pick_device(None)[0], "kv1")
            with self.assertRaisesRegex(Failure, "not activated"):
                cloud.pick_device("kv2")
            with self.assertRaisesRegex(Failure, "no device kv3"):
                cloud.pick_device("kv3")
            with open(os.path.join(d, "devices.json"), "w") as f:
                json.dump({"kv1": {"active": True}, "kv2": {"active": True}}, f)
            with self.assertRaisesRegex(Failure, "give --dev"):
                cloud.pick_device(None)
            with open(os.path.join(d, "devices.json"), "w") as f:
                f.write("{half")
            with self.assertRaisesRegex(Failure, "no activated device"):
                cloud.pick_device(None)


class Reports(unittest.TestCase):
    def test_reported_dps(self):
        rows = [
            ({"message": {"protocol": 4, "data": {"devId": "d", "dps": {"241": True}}}}, {"241": True}),
            ({"message": {"protocol": 4, "data": {"dps": []}}}, {}),
            ({"message": {"protocol": 4, "data": "x"}}, {}),
            ({"message": "text"}, {}),
            ({"error": "device not known"}, {}),
            ("not a dict", {}),
        ]
        for watched, want in rows:
            with self.subTest(repr(watched)):
                self.assertEqual(reported_dps(watched), want)


if __name__ == "__main__":
    unittest.main()
