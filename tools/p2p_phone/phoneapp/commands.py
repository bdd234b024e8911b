"""The phone app's commands on the cloud side: provisioning, online, DPs."""
import hashlib
import json
import os
import subprocess
import time

from .cloud import PYTHON, SOURCE, Deadline, Failure, Watch, reported_dps, say, wait_until

LAN_TOKEN = os.path.join(SOURCE, "board/host/peers.d/lan_token.py")
# The station's built-in access-point provisioning key: MD5 of its text.
AP_KEY = hashlib.md5(b"kova-ap-provisio").hexdigest()
# How long an access point that was sent the credentials may take to close.
AP_TAKE_S = 30.0
# A query every so often until the station answers one.
QUERY_EVERY_S = 5.0
# A "dp get" asks this many DPs at a time; of every DP, it goes on once the
# reports of a batch pause half this long.
QUERY_BATCH = 4
QUIET_S = 2.0


def _require_server(cloud):
    if not cloud.server_running():
        raise Failure("the cloud emulator is not running (no ports.json with a broker in %s)" % cloud.dir)


# ----------------------------------------------------------------- provision

def _access_point_open(root):
    try:
        return os.path.getsize(os.path.join(root, ".board/daemons/hostapd")) > 0
    except OSError:
        return False


def _provision_ap(cloud, args, token, deadline):
    """Credentials and token to the access point (UDP 6669, no answer): the
    station took them when its access point closes."""
    cloud.emu("lan", "--host", args.host, "--timeout", "5", "--ap-key", AP_KEY, "provision", "--ssid", args.ssid,
              "--passwd", args.passwd, "--token", token, timeout=min(30.0, max(1.0, deadline.left())))
    took = Deadline(min(AP_TAKE_S, deadline.left()))
    return wait_until(lambda: not _access_point_open(args.root), took)


def _provision_lan(args, token, deadline):
    """The LAN token frame (TCP 6668); (taken, reason)."""
    try:
        r = subprocess.run([PYTHON, "-B", LAN_TOKEN, token, "--host", args.host, "--timeout", "5"],
                           capture_output=True, text=True, timeout=min(30.0, max(1.0, deadline.left()) + 5))
    except subprocess.TimeoutExpired:
        return False, "no answer on the LAN port"
    if r.returncode == 0:
        return True, ""
    text = (r.stdout.strip() or r.stderr.strip().splitlines()[-1:] or ["?"])
    return False, text if isinstance(text, str) else text[-1]


def provision(cloud, args):
    deadline = Deadline(args.timeout)
    # A station being started: its board root and its cloud come first.
    if not wait_until(lambda: os.path.isdir(args.root), deadline, step=0.2):
        raise Failure("no board root %s" % args.root)
    cloud.wait_server(deadline)
    token = cloud.token(timeout=deadline.left())
    say("binding token %s" % token)
    last = "the station did not take the token"
    while True:
        if _access_point_open(args.root):
            say("the station's access point is open: credentials for %r to UDP 6669" % args.ssid)
            if _provision_ap(cloud, args, token, deadline):
                say("the access point closed: the station took the credentials")
                return {"token": token, "via": "ap"}
            last = "the access point stayed open (credentials not taken)"
        else:
            taken, why = _provision_lan(args, token, deadline)
            if taken:
                say("the station took the token on its LAN port")
                return {"token": token, "via": "lan"}
            last = "the LAN token frame was not taken: %s" % why
        if deadline.left() < 1.0:
            raise Failure("time-out: %s" % last, token=token)
        say("%s; again" % last)
        time.sleep(min(2.0, deadline.left()))


# --------------------------------------------------------------- wait-online

def _online_blocker(cloud, dev_id):
    """Why the device is not ready for the MQTT check, or None."""
    if not cloud.server_running():
        return "the cloud emulator is not running"
    if dev_id:
        dev = cloud.devices().get(dev_id)
        if not isinstance(dev, dict):
            return "no device %s in the emulator" % dev_id
    else:
        act = cloud.active_devices()
        if len(act) > 1:
            raise Failure("%d activated devices: give --dev (one of %s)" % (len(act), ", ".join(sorted(act))))
        if not act:
            return "no device activated yet"
        dev = next(iter(act.values()))
    if not dev.get("active"):
        return "the device is not activated"
    if not dev.get("p2pPassword"):
        return "the device has not given its P2P password yet"
    return None


def wait_online(cloud, args):
    started = time.monotonic()
    deadline = Deadline(min(args.seconds, args.timeout))
    blocker = wait_until(lambda: _online_blocker(cloud, args.dev) is None, deadline, step=0.2)
    if not blocker:
        raise Failure("time-out: not online after %.0f s: %s" % (time.monotonic() - started,
                                                                  _online_blocker(cloud, args.dev)), dev=args.dev)
    dev_id, _ = cloud.pick_device(args.dev)
    say("device %s activated with its P2P password; asking it on MQTT" % dev_id)
    watch = Watch(cloud, dev_id, seconds=args.timeout)
    try:
        watch.wait_ready(deadline)
        next_query = 0.0
        while not deadline.over():
            if time.monotonic() >= next_query:
                # Any DP query gets a report from a station that is online.
                cloud.send(dev_id, 31, {"devId": dev_id, "dpId": [110]}, timeout=max(1.0, deadline.left()))
                next_query = time.monotonic() + QUERY_EVERY_S
            msg = watch.next(Deadline(min(deadline.left(), max(0.05, next_query - time.monotonic()))))
            if msg is not None and "message" in msg:
                took = round(time.monotonic() - started, 1)
                say("device %s is online (%.1f s)" % (dev_id, took))
                return {"dev": dev_id, "seconds": took}
        raise Failure("time-out: device %s is activated but did not answer on MQTT within %.0f s" %
                      (dev_id, time.monotonic() - started), dev=dev_id)
    finally:
        watch.stop()


# ------------------------------------------------------------------------ dp

def _schema_ids(cloud):
    schema = cloud.read("schema.json")
    ids = []
    if isinstance(schema, list):
        for d in schema:
            if isinstance(d, dict) and isinstance(d.get("id"), int) and 1 <= d["id"] <= 255:
                ids.append(d["id"])
    return ids


def _collect(watch, wanted, deadline, pause=None):
    """The reports of the wanted DP ids (text keys) until all came or the
    deadline passed; with pause, also once the reports paused that long
    (the first within twice that)."""
    got = {}
    while len(got) < len(wanted):
        wait = deadline
        if pause:
            wait = Deadline(min(pause if got else 2 * pause, deadline.left()))
        msg = watch.next(wait)
        if msg is None:
            break
        got.update({k: v for k, v in reported_dps(msg).items() if k in wanted})
    return got


def _query(cloud, watch, dev_id, ids, deadline, pause=None):
    """The DPs' reports, a few ids per query: the station publishes each
    report with QoS 1 and has a handful of them in flight at most, so one
    query of many DPs would lose most reports. With pause, DPs the station
    does not answer (commands without a state) are passed over once the
    reports of their batch pause."""
    got = {}
    for at in range(0, len(ids), QUERY_BATCH):
        if deadline.over():
            break
        batch = ids[at:at + QUERY_BATCH]
        cloud.send(dev_id, 31, {"devId": dev_id, "dpId": batch}, timeout=max(1.0, deadline.left()))
        got.update(_collect(watch, {str(i) for i in batch}, deadline, pause))
    return got


def dp(cloud, args):
    deadline = Deadline(args.timeout)
    _require_server(cloud)
    dev_id, _ = cloud.pick_device(args.dev)
    watch = Watch(cloud, dev_id, seconds=args.timeout)
    try:
        watch.wait_ready(deadline)
        if args.dp_cmd == "get":
            ids = args.ids or _schema_ids(cloud)
            if not ids:
                raise Failure("no DP ids given and the emulator has no schema")
            wanted = {str(i) for i in ids}
            got = _query(cloud, watch, dev_id, ids, deadline, pause=None if args.ids else QUIET_S / 2)
            if args.ids and len(got) < len(wanted):
                missing = sorted(wanted - set(got), key=int)
                raise Failure("time-out: the station did not report DP %s" % ", ".join(missing),
                              dev=dev_id, dps=got, missing=missing)
            if not got:
                raise Failure("time-out: the station reported no DP", dev=dev_id)
        else:
            wanted = set(args.json)
            cloud.dp(dev_id, args.json, timeout=max(1.0, deadline.left()))
            say("set %s sent to %s" % (json.dumps(args.json), dev_id))
            got = _collect(watch, wanted, deadline)
            if len(got) < len(wanted):
                missing = sorted(wanted - set(got), key=int)
                raise Failure("time-out: the station did not report DP %s back" % ", ".join(missing),
                              dev=dev_id, dps=got, missing=missing)
        for k in sorted(got, key=int):
            say("DP %s = %s" % (k, json.dumps(got[k])))
        return {"dev": dev_id, "dps": {k: got[k] for k in sorted(got, key=int)}}
    finally:
        watch.stop()


# ---------------------------------------------------------- media commands

def live(cloud, args):
    from . import media
    return media.live(cloud, args)


def talk(cloud, args):
    from . import media
    return media.talk(cloud, args)


def records(cloud, args):
    from . import media
    return media.records(cloud, args)


def playback(cloud, args):
    from . import media
    return media.playback(cloud, args)


def download(cloud, args):
    from . import media
    return media.download(cloud, args)


def events(cloud, args):
    from . import notices
    return notices.events(cloud, args)
