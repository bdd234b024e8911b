#!/usr/bin/python3
"""Carries the phones' signalling to the station through the cloud
emulator's broker: one JSON text per input line, sent as protocol 302 to
the device, in the order read (what `cloud_emu send DEV 302 TEXT` does,
without starting a process per message). Ends at the end of its input.

    signal_relay.py SOURCE_DIR STATE_DIR DEVICE_ID
"""
import os
import sys

sys.path.insert(0, os.path.join(sys.argv[1], "tools", "cloud"))

from cloudemu import mqttc  # noqa: E402
from cloudemu.state import State  # noqa: E402


def main():
    state = State(sys.argv[2])
    dev = sys.argv[3]
    for line in sys.stdin:
        text = line.strip()
        if not text:
            continue
        try:
            mqttc.publish(state, dev, 302, text)
        except (mqttc.MqttError, ValueError, OSError) as e:
            print("signal_relay: %s" % e, file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
