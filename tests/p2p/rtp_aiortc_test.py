#!/usr/bin/env python3
"""RTP and RTCP against an independent implementation: python3-aiortc's
packet classes parse the headers and NACKs our codec writes, and our codec
parses the packets aiortc writes."""
import subprocess
import sys
import unittest

from aiortc.rtcrtpparameters import RTCRtpHeaderExtensionParameters, RTCRtpParameters
from aiortc.rtp import (HeaderExtensionsMap, RtcpByePacket, RtcpPacket, RtcpReceiverInfo, RtcpRrPacket,
                        RtcpRtpfbPacket, RtcpSrPacket, RtcpSenderInfo, RtpPacket)

TOOL = None


def tool(*args):
    out = subprocess.run([TOOL] + [str(a) for a in args], check=True, capture_output=True, text=True, timeout=30)
    return out.stdout.strip()


def fields(line):
    return dict(kv.split("=", 1) for kv in line.split() if "=" in kv)


class OursParsedByAiortc(unittest.TestCase):
    def test_rtp_headers(self):
        rows = [(96, 0x11223344, 1, 0, 0, "7c85aabb"), (96, 0xCAFEBABE, 65535, 4294967295, 1, "00"),
                (0, 1, 32768, 160, 1, "ff" * 160), (127, 0xFFFFFFFE, 0, 90000, 0, "01020304")]
        for pt, ssrc, seq, ts, marker, payload in rows:
            pkt = RtpPacket.parse(bytes.fromhex(tool("encode", pt, ssrc, seq, ts, marker, payload)))
            self.assertEqual((pkt.payload_type, pkt.ssrc, pkt.sequence_number, pkt.timestamp, pkt.marker),
                             (pt, ssrc, seq, ts, marker))
            self.assertEqual(pkt.payload, bytes.fromhex(payload))
            self.assertEqual((pkt.csrc, pkt.padding_size), ([], 0))

    def test_nacks(self):
        rows = [(["100:5"], [100, 101, 103]), (["65535:1"], [65535, 0]),
                (["7:0", "30:65535"], [7] + list(range(30, 47))), (["100:5", "101:1"], [100, 101, 102, 103])]
        for fci, lost in rows:
            data = bytes.fromhex(tool("nack", 0x1111, 0x2222, *fci))
            (pkt,) = RtcpPacket.parse(data)
            self.assertIsInstance(pkt, RtcpRtpfbPacket)
            self.assertEqual((pkt.fmt, pkt.ssrc, pkt.media_ssrc), (1, 0x1111, 0x2222))
            # aiortc leaves PID + 1 + i unwrapped past 65535; sequence numbers are mod 2^16.
            self.assertEqual(sorted(set(x % 65536 for x in pkt.lost)), sorted(lost))
            # And our parser reads it back to the same numbers, each once.
            lines = tool("rtcp", data.hex()).splitlines()
            self.assertEqual(sorted(int(x) for x in fields(lines[1])["lost"].split(",")), sorted(lost))


class AiortcParsedByUs(unittest.TestCase):
    def test_rtp_packets(self):
        ext_map = HeaderExtensionsMap()
        ext_map.configure(RTCRtpParameters(headerExtensions=[
            RTCRtpHeaderExtensionParameters(id=1, uri="urn:ietf:params:rtp-hdrext:sdes:mid")]))
        plain = RtpPacket(payload_type=96, marker=1, sequence_number=4242, timestamp=123456, ssrc=99,
                          payload=b"\x7c\x45" + b"x" * 50)
        csrc = RtpPacket(payload_type=0, sequence_number=1, timestamp=8, ssrc=7, payload=b"\xff" * 160)
        csrc.csrc = [1, 2, 3]
        padded = RtpPacket(payload_type=96, sequence_number=2, timestamp=9, ssrc=7, payload=b"abc")
        padded.padding_size = 5
        ext = RtpPacket(payload_type=96, sequence_number=3, timestamp=10, ssrc=7, payload=b"hello")
        ext.extensions.mid = "video0"
        for pkt, data in ((plain, plain.serialize()), (csrc, csrc.serialize()), (padded, padded.serialize()),
                          (ext, ext.serialize(ext_map))):
            got = fields(tool("decode", data.hex()))
            self.assertEqual(int(got["pt"]), pkt.payload_type)
            self.assertEqual(int(got["marker"]), pkt.marker)
            self.assertEqual(int(got["seq"]), pkt.sequence_number)
            self.assertEqual(int(got["ts"]), pkt.timestamp)
            self.assertEqual(int(got["ssrc"]), pkt.ssrc)
            self.assertEqual(int(got["csrc"]), len(pkt.csrc))
            self.assertEqual(got["payload"], pkt.payload.hex())
        self.assertNotEqual(fields(tool("decode", ext.serialize(ext_map).hex()))["ext_words"], "0")
        self.assertEqual(tool("decode", plain.serialize()[:11].hex()), "error 120125")

    def test_rtcp_compound_with_nack(self):
        sr = RtcpSrPacket(ssrc=5, sender_info=RtcpSenderInfo(ntp_timestamp=1, rtp_timestamp=2, packet_count=3,
                                                             octet_count=4))
        rr = RtcpRrPacket(ssrc=5, reports=[RtcpReceiverInfo(ssrc=6, fraction_lost=0, packets_lost=0,
                                                            highest_sequence=10, jitter=0, lsr=0, dlsr=0)])
        nack = RtcpRtpfbPacket(fmt=1, ssrc=5, media_ssrc=6, lost=[0, 100, 101, 103, 200, 65535])  # aiortc packs sorted lists only
        bye = RtcpByePacket(sources=[5])
        data = bytes(sr) + bytes(rr) + bytes(nack) + bytes(bye)
        lines = tool("rtcp", data.hex()).splitlines()
        types = [int(fields(l)["type"]) for l in lines if l.startswith("packet")]
        self.assertEqual(types, [200, 201, 205, 203])
        n = fields([l for l in lines if l.startswith("nack")][0])
        self.assertEqual((int(n["sender"]), int(n["media"])), (5, 6))
        self.assertEqual(sorted(int(x) for x in n["lost"].split(",")), [0, 100, 101, 103, 200, 65535])
        # Cut short, the compound's last packet is refused.
        self.assertEqual(tool("rtcp", data[:-2].hex()).splitlines()[-1], "error")


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
