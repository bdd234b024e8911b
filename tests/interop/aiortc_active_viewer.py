#!/usr/bin/python3
"""python3-aiortc as a WebRTC viewer of the station (aiortc_viewer.py, same
JSON lines), on aiortc's own codecs in its own order, with one change: its
offer says "a=setup:active" (aiortc writes "actpass" into every offer). The
station answers "passive", and aiortc takes the DTLS client's role, its
OpenSSL sending the ClientHello in handshake fragments.

usage: aiortc_active_viewer.py RECORD"""
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import aiortc_viewer  # noqa: E402


def main(record):
    from aiortc import RTCRtpTransceiver
    # The viewer's codec choice left out: every codec aiortc has is offered.
    RTCRtpTransceiver.setCodecPreferences = lambda self, codecs: None
    plain_out = aiortc_viewer.out

    def out(obj):
        if "offer" in obj:
            obj = dict(obj, offer=obj["offer"].replace("a=setup:actpass", "a=setup:active"))
        plain_out(obj)

    aiortc_viewer.out = out
    asyncio.run(aiortc_viewer.main(record))


if __name__ == "__main__":
    main(sys.argv[1])
