#!/usr/bin/python3
"""Publishes framed cloud messages to a device in order, as the cloud
emulator's `send` does, from one process: one message per input line,
"PROTOCOL<TAB>DATA-JSON".

usage: send_rows.py STATE_DIR DEVID FILE"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "cloud"))

from cloudemu import mqttc  # noqa: E402
from cloudemu.state import State  # noqa: E402


def main():
    state_dir, dev_id, path = sys.argv[1:4]
    state = State(state_dir)
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            protocol, data = line.split("\t", 1)
            mqttc.publish(state, dev_id, int(protocol), data)
    print("sent")


if __name__ == "__main__":
    main()
