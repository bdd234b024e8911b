#!/usr/bin/python3
"""The phone app's pure pieces: the command line (every bad argument is a
usage error with one JSON line and status 2), the DP report filter."""
import io
import json
import math
import os
import struct
import sys
import tempfile
import threading
import time
import unittest
from contextlib import redirect_stderr, redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from phoneapp import annexb, cli, media, notices, session, wav  # noqa: E402
from phoneapp.cloud import Cloud, Failure, reported_dps, wait_until  # noqa: E402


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
            ("playback staying no time", s + ["--p2p-phone", "P", "playback", "100", "--out", "a.h264", "--stay",
                                              "0"], "seconds"),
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
             lambda a: a.seconds == 10 and a.sub and a.audio == "a.wav" and a.times is None),
            (["--p2p-phone", "P", "live", "--seconds", "3", "--out", "v.h264", "--times", "t.txt"],
             lambda a: a.times == "t.txt"),
            (["--p2p-phone", "P", "records", "--day", "20261213"], lambda a: a.day == "20261213"),
            (["--p2p-phone", "P", "playback", "1765584000", "--out", "p.h264"],
             lambda a: a.event == 1765584000 and a.stay is None),
            (["--p2p-phone", "P", "playback", "1765584000", "--out", "p.h264", "--stay", "120"],
             lambda a: a.stay == 120.0),
            (["--p2p-phone", "P", "download", "1765584000", "--out", "d.media"],
             lambda a: a.out == "d.media" and a.stay is None),
            (["--p2p-phone", "P", "download", "1765584000", "--out", "d.media", "--stay", "60"],
             lambda a: a.stay == 60.0),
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
            ("no state folder", ["--state", os.path.join(self.state, "absent"), "dp", "get"], "no emulator state"),
            ("no cloud started in time", ["--state", self.state, "--timeout", "0.5", "wait-online"], "not running"),
            ("no server", ["--state", self.state, "dp", "get", "110"], "not running"),
            ("no board root", ["--state", self.state, "--timeout", "0.5", "provision", "--root",
                               os.path.join(self.state, "x")],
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


class Signalling(unittest.TestCase):
    def test_station_signal_for_this_phone_only(self):
        data = {"header": {"type": "answer", "from": "kv1", "to": "pa-1", "sessionid": "s"}, "msg": {"sdp": "v=0"}}
        rows = [
            ("for this phone", {"message": {"protocol": 302, "data": data}}, data),
            ("for another phone", {"message": {"protocol": 302, "data": dict(data, header={"to": "pa-2"})}}, None),
            ("no header", {"message": {"protocol": 302, "data": {"msg": {}}}}, None),
            ("header not an object", {"message": {"protocol": 302, "data": {"header": "pa-1"}}}, None),
            ("a DP report", {"message": {"protocol": 4, "data": {"dps": {"1": True}}}}, None),
            ("undecodable", {"error": "device not known"}, None),
            ("data not an object", {"message": {"protocol": 302, "data": [1]}}, None),
        ]
        for name, watched, want in rows:
            with self.subTest(name):
                got = session.signal_for(watched, "pa-1")
                self.assertEqual(None if got is None else json.loads(got), want)

    def test_phone_signal_lines(self):
        rows = [
            ({"out": "mqtt", "to": "kv1", "text": '{"header":{"type":"offer"}}'}, {"header": {"type": "offer"}}),
            ({"out": "lan", "to": "kv1", "text": "{}"}, None),
            ({"out": "mqtt", "to": "kv1", "text": "{half"}, None),
            ({"out": "mqtt", "to": "kv1", "text": "[1]"}, None),
            ({"event": "connect", "handle": 1}, None),
        ]
        for line, want in rows:
            with self.subTest(repr(line)):
                self.assertEqual(session.phone_signal(line), want)

    def test_call_token_names_the_stun_responder_and_fresh_keys(self):
        a = session.call_token("kv1", 3478)
        b = session.call_token("kv1", 3478)
        self.assertEqual(a["ices"], [{"urls": "stun:127.0.0.1:3478"}])
        self.assertEqual(a["session"]["devId"], "kv1")
        self.assertEqual(len(a["session"]["aesKey"]), 32)
        self.assertNotEqual(a["session"]["aesKey"], b["session"]["aesKey"])
        self.assertNotEqual(a["session"]["sessionId"], b["session"]["sessionId"])


    def test_relay_token_names_only_the_relay_or_turn_server(self):
        t = session.call_token("kv1", 3478, relays={"tcp": ("127.0.0.1", 4001, "u1", "c1")})
        self.assertNotIn("ices", t)
        self.assertNotIn("udpRelay", t)
        self.assertEqual(t["tcpRelay"], {"urls": ["tcp4:127.0.0.1:4001"], "domain": "127.0.0.1",
                                         "sessionId": t["session"]["sessionId"], "username": "u1",
                                         "credential": "c1"})
        args = cli.parse(["--state", "/tmp", "--udp-relay", "::1:5", "--relay-auth", "a:b:c", "dp", "get"])
        self.assertEqual(args.relays, {"udp": ("::1", 5, "a", "b:c")})
        args = cli.parse(["--state", "/tmp", "--turn", "127.0.0.1:3479", "--relay-auth", "kova:secret", "dp", "get"])
        t = session.call_token("kv1", 3478, relays=args.relays)
        self.assertEqual(t["ices"], [{"urls": "turn:127.0.0.1:3479", "username": "kova", "credential": "secret"}])
        self.assertNotIn("tcpRelay", t)
        self.assertNotIn("udpRelay", t)
        for bad in (["--tcp-relay", "host"], ["--tcp-relay", "h:0"], ["--relay-auth", "nocolon"], ["--turn", "h"]):
            with self.subTest(bad=bad), self.assertRaises(cli.Usage):
                cli.parse(["--state", "/tmp", *bad, "dp", "get"])


class PathWords(unittest.TestCase):
    """A file path goes to p2p_phone as one word of its line, whatever it
    holds."""

    def test_quoted_with_escapes(self):
        for path, word in (("/tmp/a.h264", '"/tmp/a.h264"'),
                           ("/tmp/phone files/a b.media", '"/tmp/phone files/a b.media"'),
                           ('/tmp/say "hi"\\x', '"/tmp/say \\"hi\\"\\\\x"')):
            with self.subTest(path=path):
                self.assertEqual(media.path_word(path), word)
        with self.assertRaises(Failure):
            media.path_word("/tmp/two\nlines")


class SessionEnds(unittest.TestCase):
    """A session that ended answers every wait for the station at once with
    "session lost"; what p2p_phone makes itself still comes."""

    def session(self, events, eof=False):
        s = session.Session.__new__(session.Session)
        s.events, s.cv, s.eof = list(events), threading.Condition(), eof
        s.proc = None
        s.send = lambda line: None
        return s

    def test_waits_after_the_end(self):
        closed = {"event": "closed", "ret": -13}
        answer = {"event": "answer", "req": 44, "words": [0, 1, 3]}
        rows = [
            # (events, eof, the wait, result: "lost", None or the event)
            ([closed], False, lambda s, d: s.ask("cmd 44 11 0", d), "lost"),
            ([closed], False, lambda s, d: s.event("first_frame", d), "lost"),
            ([], True, lambda s, d: s.ask("cmd 1 10 0", d), "lost"),
            ([closed], False, lambda s, d: s.wait(lambda e: e.get("req") == 44, d), "lost"),
            # What came before the end is still taken.
            ([answer, closed], False, lambda s, d: s.wait(lambda e: e.get("req") == 44, d), answer),
            # p2p_phone's own reports come after the end; at its end, none.
            ([closed, {"event": "download", "records": 3}], False, lambda s, d: s.event("download", d),
             {"event": "download", "records": 3}),
            ([closed], True, lambda s, d: s.event("stats", d), None),
        ]
        for events, eof, wait, want in rows:
            with self.subTest(events=events, eof=eof):
                s = self.session(events, eof)
                t0 = time.monotonic()
                if want == "lost":
                    with self.assertRaises(session.SessionLost) as cm:
                        wait(s, session.Deadline(5))
                    self.assertEqual(str(cm.exception), "session lost")
                else:
                    self.assertEqual(wait(s, session.Deadline(5)), want)
                self.assertLess(time.monotonic() - t0, 2.0)

    def test_an_end_during_a_wait_answers_at_once(self):
        s = self.session([{"event": "connect", "handle": 1}])

        def end():
            time.sleep(0.3)
            with s.cv:
                s.events.append({"event": "closed", "ret": -13})
                s.cv.notify_all()
        th = threading.Thread(target=end)
        th.start()
        t0 = time.monotonic()
        with self.assertRaises(session.SessionLost) as cm:
            s.ask("cmd 44 11 0 0 0 1 2", session.Deadline(20))
        th.join()
        self.assertLess(time.monotonic() - t0, 5.0)
        self.assertEqual(cm.exception.fields.get("closed_ret"), -13)


def annexb_stream(units):
    return b"".join(b"\x00\x00\x00\x01" + u for u in units)


class SignallingWait(unittest.TestCase):
    """The phone's messages towards the station go through the cloud's
    stand-in, whose start a busy machine stretches: a message waits as long
    as the session waits for its connection, and no longer."""

    def send_one(self, session_s):
        waits = []

        class Stand:
            def __init__(self, cloud, dev_id):
                pass

            def send(self, protocol, data, timeout):
                waits.append(timeout)

            def stop(self):
                pass

        class Cloud1:
            def read(self, name):
                return {"stun": 3478}

        real, session.Sender = session.Sender, Stand
        try:
            s = session.Session(Cloud1(), "p2p_phone", "kv1", {}, 60)
            s.deadline = session.Deadline(session_s)
            s.outgoing.append({"header": {"type": "offer"}})
            s.eof = True  # the message waiting goes first
            s._send_signals()
            s.err_file.close()
            os.unlink(s.err_file.name)
        finally:
            session.Sender = real
        self.assertEqual(len(waits), 1)
        return waits[0]

    def test_a_message_waits_as_long_as_the_session(self):
        for session_s in (60, 300):
            with self.subTest(session_s=session_s):
                wait = self.send_one(session_s)
                self.assertGreater(wait, session_s - 5)
                self.assertLessEqual(wait, session_s)


class DialsWithTheCloudUp(unittest.TestCase):
    """The phone's transport counts the station's time to answer from the
    moment it dials: the phone dials only once its cloud connections (the
    watch on the station's messages and the sender of its own) are up, and
    its first message goes over the sender already up."""

    def test_dials_after_both_connections_are_up(self):
        for slow in ("watch", "sender"):
            with self.subTest(slow=slow):
                steps = []

                class Stand:
                    def __init__(self, cloud, dev_id, **kw):
                        self.name = self.kind
                        steps.append(self.name + " started")
                        self.q = __import__("queue").Queue()

                    def wait_ready(self, deadline):
                        if self.name == slow:
                            time.sleep(0.2)  # a connection a busy machine delays
                        steps.append(self.name + " up")

                    def send(self, protocol, data, timeout):
                        steps.append("sent by " + self.name)

                    def stop(self):
                        self.q.put(None)

                class Watch(Stand):
                    kind = "watch"

                class Sender(Stand):
                    kind = "sender"

                class Dial:
                    def __init__(self, *args, **kw):
                        steps.append("dial")
                        self.stdout = io.StringIO(json.dumps({"out": "mqtt", "to": "kv1", "text": "{}"}) + "\n")
                        self.stdin = io.StringIO()

                    def poll(self):
                        return 0

                    def wait(self, timeout=None):
                        return 0

                class Cloud1:
                    def read(self, name):
                        return {"stun": 3478}

                saved = session.Watch, session.Sender, session.subprocess.Popen
                session.Watch, session.Sender, session.subprocess.Popen = Watch, Sender, Dial
                try:
                    s = session.Session(Cloud1(), "p2p_phone", "kv1", {}, 60)
                    s.start(session.Deadline(30))
                    self.assertTrue(wait_until(lambda: "sent by sender" in steps, session.Deadline(20)))
                    s.close()
                finally:
                    session.Watch, session.Sender, session.subprocess.Popen = saved
                dial = steps.index("dial")
                self.assertLess(steps.index("watch up"), dial, steps)
                self.assertLess(steps.index("sender up"), dial, steps)
                self.assertEqual(steps.count("sender started"), 1, steps)


class AnnexB(unittest.TestCase):
    def test_pictures_counted_by_their_first_slice(self):
        sps, pps = b"\x67\x42\xc0\x1f", b"\x68\xce\x3c\x80"
        idr, p = b"\x65\x88\x84", b"\x41\x9a\x00"
        second_slice = b"\x41\x1a\x00"  # first_mb_in_slice != 0
        rows = [
            ("empty", b"", 0),
            ("parameter sets only", annexb_stream([sps, pps]), 0),
            ("key frame and two", annexb_stream([sps, pps, idr, p, p]), 3),
            ("two slices, one picture", annexb_stream([sps, pps, idr, p, second_slice]), 2),
            ("three-byte start codes", b"\x00\x00\x01" + idr + b"\x00\x00\x01" + p, 2),
            ("H.265 pictures", annexb_stream([b"\x40\x01\x0c", b"\x42\x01\x01", b"\x26\x01\xaf",
                                              b"\x02\x01\xd0", b"\x02\x01\x50"]), 2),
            ("garbage", b"\x12\x34\x56", 0),
        ]
        for name, data, want in rows:
            with self.subTest(name):
                self.assertEqual(annexb.count_pictures(data), want)

    def test_units_keep_their_bytes(self):
        units = [b"\x67\x42\x00\x00\x03\x01", b"\x65\x88"]
        self.assertEqual(annexb.nal_units(annexb_stream(units)), units)


def wav_file(fmt, channels, rate, bits, data, extra_chunks=b""):
    block = channels * bits // 8
    body = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    riff = b"WAVE" + extra_chunks + b"fmt " + struct.pack("<I", len(body)) + body + \
        b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(riff)) + riff


class Wav(unittest.TestCase):
    def test_g711_against_the_itu_tables(self):
        # ITU-T G.711 decoder outputs (16-bit scale) of chosen codes.
        rows = [("u", 0xFF, 0), ("u", 0x7F, 0), ("u", 0x80, 32124), ("u", 0x00, -32124), ("u", 0xF0, 120),
                ("a", 0xD5, 8), ("a", 0x55, -8), ("a", 0xAA, 32256), ("a", 0x2A, -32256)]
        for law, code, want in rows:
            with self.subTest("%s-law %02x" % (law, code)):
                self.assertEqual(wav.g711_decode(bytes([code]), law), [want])

    def test_reading_each_kind(self):
        tone = [int(8000 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(800)]
        pcm = wav.samples_to_bytes(tone)
        stereo = b"".join(struct.pack("<hh", v, v) for v in tone)
        rows = [
            ("16-bit mono 8 kHz", wav_file(1, 1, 8000, 16, pcm), 8000, tone),
            ("16-bit stereo", wav_file(1, 2, 8000, 16, stereo), 8000, tone),
            ("8-bit unsigned", wav_file(1, 1, 8000, 8, bytes([128, 255, 0])), 8000, [0, 127 << 8, -128 << 8]),
            ("mu-law", wav_file(7, 1, 8000, 8, bytes([0xFF, 0x80])), 8000, [0, 32124]),
            ("a LIST chunk before fmt", wav_file(1, 1, 16000, 16, pcm, b"LIST\x04\x00\x00\x00abcd"), 16000,
             tone),
        ]
        for name, data, rate, samples in rows:
            with self.subTest(name):
                self.assertEqual(wav.read_wav(data), (rate, samples))

    def test_bad_files_refused_with_the_reason(self):
        pcm = b"\x00\x00" * 10
        rows = [
            ("empty", b"", "not a WAV"),
            ("not RIFF", b"OggS" + b"\x00" * 40, "not a WAV"),
            ("float samples", wav_file(3, 1, 8000, 32, pcm), "format 3"),
            ("24-bit", wav_file(1, 1, 8000, 24, pcm), "24-bit"),
            ("no data", wav_file(1, 1, 8000, 16, b"")[:36], "no data chunk"),
            ("no channels", wav_file(1, 0, 8000, 16, pcm), "0 channels"),
            ("absurd rate", wav_file(1, 1, 5, 16, pcm), "5 Hz"),
            ("data before fmt", b"RIFF\x10\x00\x00\x00WAVEdata\x02\x00\x00\x00\x00\x00", "before its format"),
            ("short fmt", b"RIFF\x10\x00\x00\x00WAVEfmt \x04\x00\x00\x00\x01\x00\x01\x00", "too short"),
        ]
        for name, data, words in rows:
            with self.subTest(name):
                with self.assertRaises(wav.WavError) as ctx:
                    wav.to_talk_wav(data)
                self.assertIn(words, str(ctx.exception))

    def test_talk_wav_is_8khz_mono_16bit(self):
        tone = [int(8000 * math.sin(2 * math.pi * 440 * i / 16000)) for i in range(1600)]
        out, seconds = wav.to_talk_wav(wav_file(1, 1, 16000, 16, wav.samples_to_bytes(tone)))
        self.assertAlmostEqual(seconds, 0.1)
        rate, samples = wav.read_wav(out)
        self.assertEqual(rate, 8000)
        self.assertEqual(len(samples), 800)
        self.assertEqual(samples[::50], tone[::100])
        self.assertEqual(out[:4], b"RIFF")
        self.assertEqual(struct.unpack_from("<HHIIHH", out, 20), (1, 1, 8000, 16000, 2, 16))

    def test_live_audio_to_wav(self):
        rows = [
            ("PCM as it is", b"\x01\x00\xff\x7f\x05", 99, [1, 32767]),
            ("mu-law decoded", bytes([0xFF, 0x80]), 0, [0, 32124]),
            ("A-law decoded", bytes([0xD5]), 8, [8]),
        ]
        for name, raw, pt, samples in rows:
            with self.subTest(name):
                rate, got = wav.read_wav(media.audio_to_wav(raw, pt, 0, 0))
                self.assertEqual((rate, got), (8000, samples))


class Records(unittest.TestCase):
    def test_day_answers(self):
        rows = [
            ("no recording", [0, 2], []),
            ("two", [0, 2026, 12, 13, 2, 0, 100, 130, 0, 700, 760, 0],
             [{"start": 100, "end": 130, "type": 0, "event": "100"},
              {"start": 700, "end": 760, "type": 0, "event": "700"}]),
            ("none listed", [0, 2026, 12, 13, 0, 0], []),
        ]
        for name, words, want in rows:
            with self.subTest(name):
                self.assertEqual(media.day_records(words, "20261213"), want)

    def test_bad_day_answers(self):
        rows = [
            ("too short", [0, 2026, 12], "too short"),
            ("another day", [0, 2026, 12, 14, 0, 0], "another day"),
            ("count past the words", [0, 2026, 12, 13, 3, 0, 100, 130, 0], "holds 1 of 3"),
        ]
        for name, words, words_in_error in rows:
            with self.subTest(name):
                with self.assertRaises(Failure) as ctx:
                    media.day_records(words, "20261213")
                self.assertIn(words_in_error, str(ctx.exception))

    def test_media_records_to_h264(self):
        def rec(kind, data):
            return struct.pack("<IIQQ", kind, len(data), 1, 2) + data
        key, p, audio = b"\x00\x00\x00\x01\x65\x88", b"\x00\x00\x00\x01\x41\x9a", b"\x01\x02"
        data = rec(1, key) + rec(3, audio) + rec(0, p)
        self.assertEqual(media.media_records_to_h264(data), (key + p, 2))
        self.assertEqual(media.media_records_to_h264(data + rec(0, p)[:28]), (key + p, 2), "a torn tail")
        self.assertEqual(media.media_records_to_h264(b""), (b"", 0))


class EmulatorKeepsNotifications(unittest.TestCase):
    """The emulator's side: what serve keeps, what `cloud_emu events` prints."""

    def test_kept_in_order_and_listed_per_device(self):
        sys.path.insert(0, os.path.join(HERE, "../../cloud"))
        from cloudemu import cli as emu_cli, server  # noqa: E402
        from cloudemu.state import State  # noqa: E402
        with tempfile.TemporaryDirectory() as d:
            state = State(d)
            rows = [
                {"devId": "kv1", "message": {"protocol": 43, "t": 5, "data": {"etype": "doorbell", "time": "5"}}},
                {"devId": "kv1", "message": {"protocol": 4, "t": 6, "data": {"dps": {"1": True}}}},
                {"devId": "kv2", "message": {"protocol": 43, "t": 7, "data": {"etype": "doorbell"}}},
                {"devId": "kv1", "error": "device not known"},
                {"devId": "kv1", "message": {"protocol": 43, "t": 8, "data": {"etype": "doorbell", "time": "8"}}},
            ]
            for out in rows:
                server.keep_notification(state, out)
            with open(os.path.join(d, "notifications.jsonl"), "a") as f:
                f.write('{"cut')
            buf = io.StringIO()
            with redirect_stdout(buf):
                self.assertEqual(emu_cli.main(["--state", d, "events", "kv1"]), 0)
            got = [json.loads(line) for line in buf.getvalue().splitlines()]
            self.assertEqual([(g["devId"], g["t"], g["protocol"]) for g in got], [("kv1", 5, 43), ("kv1", 8, 43)])
            buf = io.StringIO()
            with redirect_stdout(buf):
                emu_cli.main(["--state", d, "events"])
            self.assertEqual(len(buf.getvalue().splitlines()), 3)


class Notifications(unittest.TestCase):
    def test_parse(self):
        lines = [
            json.dumps({"devId": "kv1", "t": 5, "data": {"etype": "doorbell", "filename": "5.jpeg", "time": "5"}}),
            json.dumps({"devId": "kv1", "t": 6, "data": {"etype": "doorbell", "filename": "../../x.jpeg"}}),
            json.dumps({"devId": "kv1", "t": 7, "data": {"etype": "motion"}}),
            json.dumps({"devId": "kv1", "t": "soon", "data": {"etype": "doorbell", "filename": ""}}),
            "{cut",
            json.dumps({"devId": "kv1", "data": "text"}),
        ]
        got = [(n["time"], n["type"], n["file"]) for n in notices.parse_notifications(lines)]
        self.assertEqual(got, [(5, "doorbell", "5.jpeg"), (6, "doorbell", "x.jpeg"), (7, "motion", None),
                               (None, "doorbell", None)])

    def test_find_object_takes_the_newest(self):
        objects = [{"key": "/detect/5.jpeg", "n": 1}, {"key": "/other/6.jpeg"}, {"key": "/detect/5.jpeg", "n": 2},
                   {"key": "/detect/15.jpeg"}, "junk"]
        self.assertEqual(notices.find_object(objects, "5.jpeg"), "/detect/5.jpeg")
        self.assertEqual(notices.find_object(objects, "6.jpeg"), "/other/6.jpeg")
        self.assertIsNone(notices.find_object(objects, "7.jpeg"))


if __name__ == "__main__":
    unittest.main()
