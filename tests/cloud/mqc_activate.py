#!/usr/bin/python3
"""Activates a device at a running cloud_emu through its HTTPS API, as the
device does (bootstrap, then activation), and prints what the device keeps
of it as one JSON line: devId, secKey, localKey and the broker URLs.

usage: mqc_activate.py STATE_DIR UUID AUTHKEY"""

import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CLOUD = os.path.join(HERE, "..", "..", "tools", "cloud")
sys.path.insert(0, os.path.join(CLOUD, "tests"))

import fake_device as fd  # noqa: E402


def main():
    state, uuid, auth = sys.argv[1:4]
    with open(os.path.join(state, "ports.json")) as f:
        ports = json.load(f)
    token = subprocess.run(["/usr/bin/python3", "-B", os.path.join(CLOUD, "cloud_emu"), "--state", state, "token",
                            "--region", "EU"], capture_output=True, text=True, check=True, timeout=60).stdout.strip()

    # The set-up's own calls: a loaded machine's emulator may take many
    # seconds to answer; the bound only stops one that hangs.
    def call(name, v, key, body=None, **kw):
        query, form = fd.make_call(name, v, key, body, int(time.time()), **kw)
        return fd.open_answer(fd.post_curl(ports["url"], ports["ca"], query, form, timeout=120), key)

    urls = call("kova.device.config.get", "4.1", auth, uuid=uuid,
                other='{"token":"%s","region":"%s"}' % (token[2:10], token[:2]))
    if not urls.get("success"):
        raise SystemExit("config.get refused: %s" % urls)
    body = json.dumps({"token": token[2:10], "softVer": "1.0.0", "productKey": "pk01", "protocolVer": "2.2",
                       "baselineVer": "30.01", "cadVer": "1.0.1", "cdVer": "1.0.0",
                       "options": "{\"isFK\":false}"}, separators=(",", ":"))
    act = call("kova.device.active", "4.1", auth, body, uuid=uuid)
    if not act.get("success"):
        raise SystemExit("activation refused: %s" % act)
    res = act["result"]
    print(json.dumps({"devId": res["devId"], "secKey": res["secKey"], "localKey": res["localKey"],
                      "mqttUrl": urls["result"]["mqttUrl"], "mqttsUrl": urls["result"]["mqttsUrl"],
                      "ca": ports["ca"]}))


if __name__ == "__main__":
    main()
