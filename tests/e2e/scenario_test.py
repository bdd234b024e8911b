#!/usr/bin/python3
"""The station's main job end to end, as `scripts/run --demo` shows it: the
station started the way scripts/run starts it (board/host/run-board with the
cloud emulator and the indoor-unit simulator, no provisioning phone) on a
fresh board root, and tools/demo/scenario.py as the phone app and the
person using it, all inside a network namespace this test makes.

The scenario's steps (provisioned, activated, online within 60 s, a DP set
applied and reported, 10 s of live view that decodes with sound, talk-back
into the speaker, the doorbell notification's picture, the card's
recordings listed, played back and downloaded, cloud slices that decrypt,
the browser view when Chromium is installed, a station reboot and a broker
restart with live view back and nothing lost on the card, a firmware the
cloud offers downloaded and checked) must all pass.
Once online (and again after the reboot) the station's log is raised to its
most verbose level through the cloud's log request (the transport's log in
run/p2p.log follows it), and no secret the scenario knows may stand in any
log the station wrote, whole or in part, nor any ICE password unmasked
(tests/e2e/log_secrets.py). The station's log
must hold no sanitizer report, and the runner must stop cleanly.

The build must trust the station CA (-DKOVA_CLOUD_CA, as scripts/test
configures it); without one the test is skipped (77). The browser's
screenshot is copied to OUT_PNG when the browser step ran.
KOVA_TEST_KEEP=1 keeps the run's folder.

usage: scenario_test.py BUILD_DIR SOURCE_DIR OUT_PNG"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

build, source, out_png = sys.argv[1:4]
sys.path.insert(0, os.path.join(source, "tests/common"))
sys.path.insert(0, os.path.join(source, "tests/e2e"))
from station import (INDOOR_SIM, Netns, Station, check, failures, finish, leave, peers_dir, read,  # noqa: E402
                     station_ca_or_skip)
from board_run import sanitizer_reports, until  # noqa: E402

SCENARIO = os.path.join(source, "tools/demo/scenario.py")
# The scenario's bounds are stretched for a loaded machine running
# everything under the sanitizers; the whole run is bounded by ctest.
SLOW = 2.0
SCENARIO_TIMEOUT = 1000
# Steps that fail for a known reason outside the scenario, with the text
# their failure must show (any other failure of theirs still fails).
KNOWN = {}



def check_no_secret_in_logs(root, state, firmware):
    """None of the secrets the scenario knows is in any log the station
    wrote over the whole run, at any level, whole or in part; no ICE
    password stands unmasked."""
    from log_secrets import leaks
    found = leaks(root, state, firmware)
    check("no secret in the station's logs", not found, "\n".join(found[:40]))


ca = station_ca_or_skip(build)

try:
    netns = Netns("kova_scn", lan=True).__enter__()
except OSError as e:
    print(f"FAIL: {e}")
    sys.exit(1)
tmp = tempfile.mkdtemp(prefix="kova-scenario-")
root = os.path.join(tmp, "root")
state = os.path.join(root, ".board/cloud")
runner_log = os.path.join(tmp, "runner.log")
report_path = os.path.join(tmp, "report.json")
out = os.path.join(tmp, "out")
try:
    env = {"KOVA_CLOUD_CA": ca[0], "KOVA_CLOUD_CA_KEY": ca[1], "KOVA_CLOUD_HTTPS_PORT": "0",
           "KOVA_CLOUD_MQTT_PORT": "0", "KOVA_CLOUD_MQTTS_PORT": "0", "KOVA_BOARD_PROVISION": "0"}
    peers = peers_dir(tmp, {"cloud.sh": '. "$here/peers.d/cloud.sh"\n', "indoor.sh": INDOOR_SIM})
    with Station(build, source, root, peers, runner_log, wrap=netns.wrap, env=env) as st:
        up = until(lambda: os.path.exists(os.path.join(state, "ports.json")) and os.path.exists(st.app_log) or
                   st.proc.poll() is not None, 120)
        check("the cloud emulator and the station are up",
              up and os.path.exists(os.path.join(state, "ports.json")) and st.proc.poll() is None,
              read(runner_log)[-2000:] + read(os.path.join(root, "run/cloud.log"))[-2000:])
        if not failures:
            try:
                r = subprocess.run([*netns.wrap, "/usr/bin/python3", "-B", SCENARIO, "--root", root, "--build", build,
                                    "--out", out, "--report", report_path, "--slow", str(SLOW),
                                    "--verbose-station"],
                                   capture_output=True, text=True, timeout=SCENARIO_TIMEOUT)
                print(r.stdout, end="", flush=True)
                if r.stderr.strip():
                    print(r.stderr[-3000:], flush=True)
            except subprocess.TimeoutExpired as e:
                print((e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else e.stdout or "")
                check("the scenario ends within its bound", False, f"({SCENARIO_TIMEOUT} s)")
            try:
                with open(report_path) as f:
                    report = json.load(f)
            except (OSError, ValueError):
                report = {"steps": []}
            check("the scenario ran its steps", report["steps"], "no report")
            for s in report["steps"]:
                # Chromium and selenium are optional: without them the
                # browser step is absent, not failed.
                ok = s["result"] in ("ok", "absent")
                known = KNOWN.get(s["step"])
                if not ok and known and s["result"] == "FAIL" and known in s["figure"]:
                    print(f"known: step {s['step']} fails as it is known to: {s['figure']}")
                    continue
                check(f"step {s['step']}", ok, f"{s['result']}: {s['figure']}")
            shot = report.get("saved", {}).get("screenshot")
            if shot and os.path.exists(shot):
                os.makedirs(os.path.dirname(os.path.abspath(out_png)), exist_ok=True)
                shutil.copyfile(shot, out_png)
                print(f"screenshot: {out_png}")
    check_no_secret_in_logs(root, state, os.path.join(out, "firmware.bin"))
    transport = read(os.path.join(root, "run/p2p.log"))
    check("the transport's log reached run/p2p.log at its most verbose level",
          " TRACE " in transport and " DEBUG " in transport, transport[-1000:])
    bad = sanitizer_reports(root)
    check("no sanitizer report from the station", not bad, "\n".join(bad[:20]))
    check("the runner stopped cleanly", "run-board: stopped" in read(runner_log), read(runner_log)[-2000:])
    if failures:
        print(read(runner_log)[-2000:])
        print(read(os.path.join(root, "run/app.log"))[-6000:])
finally:
    leave(netns, tmp)

finish("scenario: ok")
