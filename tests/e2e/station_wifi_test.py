#!/usr/bin/python3
"""A new station's Wi-Fi as its owner sets it up and changes it, end to end:
the station started the way scripts/run starts it (board/host/run-board with
the cloud emulator and the indoor-unit simulator, provisioning left to the
test) on a fresh board root inside a network namespace of the test's own.

- first set-up: the phone hands over the home network with pass phrases the
  station cannot join with ("door123", 7 characters; "pässwort1", not
  ASCII; 12345678 sent as a JSON number) on the access point: each is
  refused and the access point keeps listening; after a power cut (SIGKILL, the same root) the station is back
  in provisioning; the right pass phrase then brings it online;
- a router change from the phone on the LAN (frame 15) with a pass phrase
  of 7 characters, of 64 characters that are not all hex digits, with
  characters outside ASCII, and as a JSON number: each is answered with an
  error; after a power
  cut the station is online again on its network and answers the phone's
  LAN query;
- the router away when the power comes back (its DHCP server silent): the
  station keeps asking for a lease, and is online within two minutes of the
  router's return;
- a router change to a network whose access point refuses the join (a
  well-formed pass phrase it does not take): answered, tried, and the
  station goes back to the network it was on and answers the phone there;
  the same change sent again once the access point takes the station is
  answered and joined.

The build must trust the station CA (-DKOVA_CLOUD_CA); a build without one
is skipped (77).

usage: station_wifi_test.py BUILD_DIR SOURCE_DIR"""
import hashlib
import json
import os
import re
import signal
import sys
import tempfile
import time

build, source = sys.argv[1:3]
sys.path.insert(0, os.path.join(source, "tests/common"))
from station import INDOOR_SIM, Netns, Station, check, failures, finish, peers_dir, read  # noqa: E402
from station import cloud_emu, leave, station_ca_or_skip  # noqa: E402
from board_run import ONLINE, app_pid, sanitizer_reports, until  # noqa: E402

HOME, HOME_PASS = "KovaTestNet", "homepass1"  # in reach on a fresh board root
REFUSING = "Cafe_5G"                          # in reach; its access point refuses the station
AP_KEY = hashlib.md5(b"kova-ap-provisio").hexdigest()  # the station's built-in provisioning key
REFUSED = "pass phrase refused: the station cannot join with it"
RETRY_DHCP = "udhcpc -iwlan0 -T 2 -t 5 -A 60 -n"  # the station asking again for a lease
NOT_TEXT = "passwd not text"  # a password that is no text (a number) on the access point

ca = station_ca_or_skip(build)
tmp = tempfile.mkdtemp(prefix="kova-wifi-")
root, runner_log = os.path.join(tmp, "root"), os.path.join(tmp, "runner.log")
state = os.path.join(root, ".board/cloud")
try:
    netns = Netns(prefix="kova_wifi").__enter__()
except OSError as e:
    os.rmdir(tmp)
    print(f"FAIL: {e}")
    sys.exit(1)
in_ns = netns.wrap


def emu(*args):
    return cloud_emu(source, in_ns, state, *args)


started = time.monotonic()


# The station's clock set from the cloud (each start, once online).
TIME_SET = re.compile(r"Get Server Time Success: \d+ 0\n")


def step(what):
    print(f"{time.monotonic() - started:6.1f} s  {what}", flush=True)


def board(name):
    return read(os.path.join(root, ".board", name))


def app_log():
    return read(os.path.join(root, "run/app.log"))


def power_cut(st, what):
    """The power goes and comes back: the station ends by SIGKILL and the
    runner starts it again on the same root. True once it runs again."""
    runs = read(runner_log).count("power cut; starting the station again")
    with open(os.path.join(root, "run/power_cut"), "w"):
        pass
    pid = app_pid(root)
    try:
        if pid <= 1:
            raise OSError("no station pid in run/app.pid")
        os.kill(pid, signal.SIGKILL)
    except OSError as e:
        check(f"{what}: the station is killed", False, str(e))
        return False
    ok = until(lambda: read(runner_log).count("power cut; starting the station again") > runs, 30)
    check(f"{what}: the station runs again after the power cut", ok, read(runner_log)[-2000:])
    return ok


def pw_args(passwd):
    """A password as text, or as another JSON value (an app that sends a
    number)."""
    return ["--passwd", passwd] if isinstance(passwd, str) else ["--passwd-json", json.dumps(passwd)]


def handover(passwd, token):
    r = emu("lan", "--timeout", "5", "--ap-key", AP_KEY, "provision", "--ssid", HOME, *pw_args(passwd),
            "--token", token)
    check(f"the phone hands over {passwd!r} on the access point", r.returncode == 0, r.stderr)


def router(local_key, ssid, passwd):
    r = emu("lan", "--timeout", "10", "--local-key", local_key, "router", "--ssid", ssid, *pw_args(passwd))
    try:
        return json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return {"error": r.stderr[-500:]}


def lan_query(local_key, what):
    r = emu("lan", "--timeout", "10", "--local-key", local_key, "query")
    check(f"{what}: the phone's LAN query is answered", r.returncode == 0, r.stdout[-500:] + r.stderr[-500:])


def on_home(what, ssid=HOME):
    """wlan0 associated with the home network (or the one given), whose
    record wpa.conf holds."""
    ok = until(lambda: board("net/wlan0/essid") == ssid + "\n", 60)
    check(f"{what}: the station is on {ssid}", ok, repr(board("net/wlan0/essid")))
    conf = read(os.path.join(root, "etc/wpa.conf"))
    check(f"{what}: wpa.conf names {ssid}", "ssid=" + ssid.encode().hex() in conf, conf)


try:
    env = {"KOVA_CLOUD_CA": ca[0], "KOVA_CLOUD_CA_KEY": ca[1], "KOVA_CLOUD_HTTPS_PORT": "0",
           "KOVA_CLOUD_MQTT_PORT": "0", "KOVA_CLOUD_MQTTS_PORT": "0", "KOVA_BOARD_PROVISION": "0"}
    # The cable out and a Wi-Fi adapter on USB: the station goes on Wi-Fi.
    peers = peers_dir(tmp, {"board.sh": 'echo 0 > "$root/.board/net/eth0/carrier"\n'
                                        'echo "0bda:f179 USB Wi-Fi adapter" > "$root/.board/usb/devices"\n',
                            "cloud.sh": '. "$here/peers.d/cloud.sh"\n', "indoor.sh": INDOOR_SIM})
    with Station(build, source, root, peers, runner_log, wrap=in_ns, env=env) as st:
        # First set-up on the access point.
        ap_up = until(lambda: board("daemons/hostapd") and "Dbg:Net status change to:" in app_log(), 240)
        check("the access point is up", ap_up, app_log()[-3000:])
        # The DHCP client's tries wait half a second here (2 s on the
        # device): a join that finds no DHCP server gives up after 30 s
        # rather than 2 minutes.
        os.makedirs(os.path.join(root, ".board/dhcp"), exist_ok=True)
        with open(os.path.join(root, ".board/dhcp/try-ms"), "w") as f:
            f.write("500\n")
        token = emu("token").stdout[:14]
        for passwd in ("door123", "p\u00e4sswort1", 12345678):
            refused = REFUSED if isinstance(passwd, str) else NOT_TEXT
            seen = app_log().count(refused)
            handover(passwd, token)
            check(f"{passwd!r} is refused", until(lambda: app_log().count(refused) > seen, 30), app_log()[-2000:])
        step("first set-up: the bad pass phrases refused")
        check("the access point keeps listening", board("daemons/hostapd") and "Stop AP" not in app_log(),
              app_log()[-2000:])
        aps = app_log().count("Start AP ssid:")
        if power_cut(st, "first set-up"):
            check("after the power cut the station is back in provisioning",
                  until(lambda: app_log().count("Start AP ssid:") > aps, 120), app_log()[-3000:])
        # As the phone does: the handover again until the access point goes
        # (the listener opens a little after the access point).
        step("first set-up: back in provisioning after the power cut")
        token = emu("token").stdout[:14]
        for _ in range(12):
            handover(HOME_PASS, token)
            if until(lambda: not board("daemons/hostapd"), 10):
                break
        online = until(lambda: ONLINE in app_log(), 180)
        check("the right pass phrase brings the station online", online, app_log()[-4000:])
        step("online")
        devs = {}
        try:
            with open(os.path.join(state, "devices.json")) as f:
                devs = {k: v for k, v in json.load(f).items() if v.get("active")}
        except (OSError, ValueError):
            pass
        local_key = next(iter(devs.values())).get("localKey", "") if len(devs) == 1 else ""
        check("one activated device with its local key", len(local_key) == 16, str(devs)[:1000])
        if online and local_key:
            on_home("online")
            # Router changes the station cannot use.
            for passwd in ("short12", "a" * 63 + "z", "p\u00e4sswort1", 12345678):
                answer = router(local_key, "Neighbour Guest", passwd)
                text = "refused" if isinstance(passwd, str) else "data format error"
                check(f"router change with {passwd!r}: an error answer",
                      answer.get("rc") == 1 and text in answer.get("text", ""), str(answer))
            step("the bad router changes refused")
            onlines = app_log().count(ONLINE)
            if power_cut(st, "after the router changes"):
                check("online again after the power cut",
                      until(lambda: app_log().count(ONLINE) > onlines, 180), app_log()[-4000:])
                on_home("after the power cut")
                lan_query(local_key, "after the power cut")
            step("online again after the power cut")
            # The router away when the power comes back (it boots slower than
            # the station): no lease at the join; the station keeps asking
            # and is online again within two minutes of the router's return.
            away = os.path.join(root, ".board/dhcp/none")
            with open(away, "w"):
                pass
            commands = os.path.join(root, "run/commands.log")
            asked = read(commands).count(RETRY_DHCP)
            onlines = app_log().count(ONLINE)
            synced = len(TIME_SET.findall(app_log()))
            if power_cut(st, "router away"):
                again = until(lambda: read(commands).count(RETRY_DHCP) >= asked + 2, 240)
                check("router away: the station keeps asking for a lease", again, read(commands)[-2000:])
                check("router away: not online meanwhile", app_log().count(ONLINE) == onlines, app_log()[-3000:])
                os.unlink(away)
                step("router away: asked twice; the router is back")
                check("router back: online within two minutes",
                      until(lambda: app_log().count(ONLINE) > onlines, 120), app_log()[-4000:])
                on_home("router back")
                lan_query(local_key, "router back")
                # The next change is sent once the station's clock is set: a
                # power cut between the two writes of a LAN command's replay
                # memory leaves it refusing changes until then (it cannot
                # tell that cut from a store set back), and the clock comes
                # from the cloud a moment after it is online.
                check("router back: the station's clock is set",
                      until(lambda: len(TIME_SET.findall(app_log())) > synced, 120), app_log()[-3000:])
            if os.path.exists(away):
                os.unlink(away)
            step("online again after the router's return")
            # A network that refuses the join.
            with open(os.path.join(root, ".board/wifi/refuse"), "w") as f:
                f.write(REFUSING + "\n")
            answer = router(local_key, REFUSING, "cafepass1")
            check("router change to a refusing network: answered", answer.get("rc") == 0, str(answer))
            back = until(lambda: re.search(r"router change: %s not joined" % REFUSING, app_log()), 120)
            check("the station gives up the network it could not join", back, app_log()[-3000:])
            on_home("back on the old network")
            lan_query(local_key, "back on the old network")
            step("the refusing network given up")
            # The same change at once (as a listener who recorded it would
            # send it back): refused for its pause, and the station stays on
            # its network. The same change after the pause is the LAN
            # agent's test's (its clock is the test's).
            os.unlink(os.path.join(root, ".board/wifi/refuse"))
            answer = router(local_key, REFUSING, "cafepass1")
            check("the same failed router change at once: refused", answer.get("rc") == 1, str(answer))
            on_home("the same failed router change refused")
            step("the same failed router change refused for its pause")
            # The owner, the access point set right, sends the change with
            # the pass phrase corrected: taken and joined.
            answer = router(local_key, REFUSING, "cafepass2")
            check("the corrected router change: answered", answer.get("rc") == 0, str(answer))
            on_home("the corrected router change", REFUSING)
            step("the corrected router change joined")
    log = app_log()
    bad = sanitizer_reports(root)
    check("no sanitizer report from the station", not bad, "\n".join(bad[:20]))
    check("no pass phrase in the logs", not any(p in log + read(os.path.join(root, "run/commands.log"))
                                                for p in (HOME_PASS, "door123", "short12", "cafepass1", "cafepass2")))
    if failures:
        print(read(runner_log)[-2000:])
        print(log[-6000:])
finally:
    leave(netns, tmp)

finish("station wifi: ok")
