"""Command line of the local cloud emulator."""

import argparse
import json
import os
import sys
import time

from .state import State

STATE_ENV = "CLOUD_EMU_STATE"


def _state(args):
    path = args.state or os.environ.get(STATE_ENV)
    if not path:
        raise SystemExit("cloud_emu: give --state DIR (or set %s)" % STATE_ENV)
    return State(path)


def cmd_serve(args):
    from . import server
    return server.serve(args)


def cmd_token(args):
    state = _state(args)
    if args.uuid or args.auth_key:
        if not (args.uuid and args.auth_key):
            raise SystemExit("cloud_emu token: --uuid and --auth-key go together")
        state.add_identity(args.uuid, args.auth_key)
    print(state.issue_token(args.region, int(time.time())))
    return 0


def cmd_identity(args):
    _state(args).add_identity(args.uuid, args.auth_key)
    return 0


def _json_arg(text, what):
    try:
        return json.loads(text)
    except ValueError as exc:
        raise SystemExit("cloud_emu: %s is not JSON: %s" % (what, exc))


def cmd_dp(args):
    from . import mqttc
    state = _state(args)
    value = _json_arg(args.json, "the DP JSON")
    if not isinstance(value, dict):
        raise SystemExit("cloud_emu dp: give a JSON object of DPs, e.g. '{\"101\":true}'")
    # Either the DP object itself or a whole command with "dps".
    data = {"devId": args.devid}
    data.update(value if "dps" in value else {"dps": value})
    dps = data.get("dps")
    if not isinstance(dps, dict) or not dps:
        raise SystemExit("cloud_emu dp: dps must be a non-empty JSON object")
    for dp_id in dps:
        if not (dp_id.isdigit() and 1 <= int(dp_id) <= 255):
            raise SystemExit("cloud_emu dp: DP id %r is not a number from 1 to 255" % dp_id)
    plain = mqttc.publish(state, args.devid, 5, data, ack_id=args.ack_id)
    print(plain)
    return 0


def cmd_send(args):
    from . import mqttc
    state = _state(args)
    data = _json_arg(args.json, "the data JSON")
    if not isinstance(data, dict):
        raise SystemExit("cloud_emu send: the data must be a JSON object")
    print(mqttc.publish(state, args.devid, args.protocol, data, ack_id=args.ack_id))
    return 0


def cmd_send_lines(args):
    """Commands for one device, a line each on standard input ("PROTOCOL
    JSON"), over one broker connection; a JSON line answers each: {"ok":
    true, "plain": ...} or {"ok": false, "error": ...}."""
    from . import mqttc
    state = _state(args)
    pub = mqttc.Publisher(state)
    if args.ready_file:
        # The broker connection is up: a phone app dials only once its
        # messages can go at once.
        with open(args.ready_file, "w", encoding="utf-8") as f:
            f.write("ready\n")

    def answer(obj):
        sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
        sys.stdout.flush()
    try:
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            protocol, _, text = line.partition(" ")
            try:
                data = json.loads(text)
                if not isinstance(data, dict):
                    raise ValueError("the data must be a JSON object")
                answer({"ok": True, "plain": pub.publish(args.devid, int(protocol), data)})
            except (ValueError, mqttc.MqttError) as e:
                answer({"ok": False, "error": str(e)})
    finally:
        pub.close()
    return 0


def cmd_watch(args):
    from . import mqttc
    state = _state(args)

    def emit(out):
        sys.stdout.write(json.dumps(out, separators=(",", ":")) + "\n")
        sys.stdout.flush()

    def ready():
        if args.ready_file:
            with open(args.ready_file, "w", encoding="utf-8") as f:
                f.write("ready\n")
    topic = args.topic
    if args.logs:
        topic = "log/+/%s" % args.devid
    n = mqttc.watch(state, args.devid, emit, count=args.count, timeout_s=args.timeout, topic=topic,
                    ready=ready)
    return 0 if (not args.count or n >= args.count) else 1


def cmd_answer(args):
    state = _state(args)
    if args.clear:
        with state.update("answers") as answers:
            answers.pop(args.api, None)
        return 0
    if args.error:
        entry = {"errorCode": args.error}
        if args.msg is not None:
            entry["errorMsg"] = args.msg
    else:
        entry = {"result": _json_arg(args.result or "{}", "the result")}
    entry["times"] = args.times
    if args.plain:
        entry["plain"] = True
    with state.update("answers") as answers:
        answers.setdefault(args.api, []).append(entry)
    return 0


def cmd_firmware(args):
    import hashlib
    import shutil
    from .state import FIRMWARE_DIR
    state = _state(args)
    if args.clear:
        with state.locked():
            state.write("firmware", {})
        return 0
    if not args.file or not args.version:
        raise SystemExit("cloud_emu firmware: give FILE and --version (or --clear)")
    if not (args.mode in ("range", "full", "norange", "damaged") or
            (args.mode.startswith("drop:") and args.mode[5:].isdigit())):
        raise SystemExit("cloud_emu firmware: --mode is range, full, norange, damaged or drop:N")
    if len(args.version) > 20:
        raise SystemExit("cloud_emu firmware: a version has at most 20 characters")
    name = os.path.basename(args.file)
    os.makedirs(os.path.join(state.dir, FIRMWARE_DIR), exist_ok=True)
    rel = os.path.join(FIRMWARE_DIR, name)
    shutil.copyfile(args.file, os.path.join(state.dir, rel))
    with open(args.file, "rb") as f:
        data = f.read()
    apis = {"upgrade": ["kova.device.upgrade.get"], "silent": ["kova.device.upgrade.silent.get"],
            "both": ["kova.device.upgrade.get", "kova.device.upgrade.silent.get"]}[args.offer]
    with state.locked():
        state.write("firmware", {"name": name, "file": rel, "size": len(data), "version": args.version,
                                 "type": args.type, "sha256": hashlib.sha256(data).hexdigest().upper(),
                                 "apis": apis, "mode": args.mode, "https": not args.http_only})
    return 0


SETTINGS = ("stdTimeZone", "dstIntervals", "clockOffset", "storageProvider", "storeMode", "videoLongestTime",
            "detectMsgType")


def cmd_set(args):
    if args.key not in SETTINGS:
        raise SystemExit("cloud_emu set: KEY is one of %s" % ", ".join(SETTINGS))
    value = _json_arg(args.value, "the value")
    checks = {"stdTimeZone": lambda v: isinstance(v, str) and len(v) <= 10,
              "dstIntervals": lambda v: isinstance(v, list),
              "clockOffset": lambda v: isinstance(v, int) and not isinstance(v, bool),
              "storageProvider": lambda v: v in ("s3", "oss", "azure"),
              "storeMode": lambda v: isinstance(v, str) and len(v) <= 16,
              "videoLongestTime": lambda v: isinstance(v, int) and not isinstance(v, bool) and v > 0,
              "detectMsgType": lambda v: isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 7}
    if not checks[args.key](value):
        raise SystemExit("cloud_emu set: bad value for %s" % args.key)
    with _state(args).update("settings") as settings:
        settings[args.key] = value
    return 0


def cmd_objects(args):
    """Lists the stored objects (one JSON line each), or writes one object's
    bytes (--get KEY, the newest with that key), decrypted as a picture with
    the device's picture key when --decrypt DEVID is given."""
    from . import objstore
    state = _state(args)
    found = objstore.objects(state.dir)
    if not args.get:
        for entry in found:
            sys.stdout.write(json.dumps(entry, separators=(",", ":")) + "\n")
        return 0
    match = [e for e in found if e["key"] == args.get or e["key"].lstrip("/") == args.get.lstrip("/")]
    if not match:
        raise SystemExit("cloud_emu objects: no object %s" % args.get)
    with open(os.path.join(state.dir, match[-1]["file"]), "rb") as f:
        data = f.read()
    if args.decrypt:
        key = state.device(args.decrypt).get("encryptKey") if state.device(args.decrypt) else None
        if not key:
            raise SystemExit("cloud_emu objects: device %s has no picture key" % args.decrypt)
        data = objstore.decrypt_picture(data, key)
    if args.out:
        with open(args.out, "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


def cmd_events(args):
    """The notifications devices published (doorbell...), oldest first, one
    JSON line each: {"devId","received","protocol","t","data"}."""
    state = _state(args)
    try:
        with open(os.path.join(state.dir, "notifications.jsonl"), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        lines = []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue  # a line cut by a stop while it was written
        if not isinstance(entry, dict) or (args.devid and entry.get("devId") != args.devid):
            continue
        sys.stdout.write(json.dumps(entry, separators=(",", ":")) + "\n")
    return 0


def cmd_lan(args):
    from . import lan

    def out(obj):
        print(json.dumps(obj, separators=(",", ":")), flush=True)

    if args.lan_cmd == "provision":
        # The binding token the station passes on to the cloud: one this
        # cloud issues (region + token + registration key).
        token = args.token or _state(args).issue_token(args.region, int(time.time()))
        return lan.provision(args, out, token)
    return {"heartbeat": lan.heartbeat, "query": lan.query, "dp": lan.dp, "discover": lan.discover,
            "router": lan.router}[args.lan_cmd](
        args, out)


def cmd_broker(args):
    """Stops or starts the running server's broker (same ports and accounts)."""
    import signal
    state = _state(args)
    ports = state.read("ports")
    if not ports.get("pid"):
        raise RuntimeError("no running server in %s" % state.dir)
    want = "stopped" if args.action == "stop" else "running"
    if ports.get("broker", "running") == want:
        return 0
    with state.update("ports") as p:
        p["broker"] = "changing"
    os.kill(int(ports["pid"]), signal.SIGUSR1 if args.action == "stop" else signal.SIGUSR2)
    end = time.monotonic() + args.timeout
    while time.monotonic() < end:
        now = state.read("ports")
        if now.get("broker") == want:
            return 0
        if now.get("broker") == "failed":
            raise RuntimeError(now.get("broker_error", "the broker did not %s" % args.action))
        time.sleep(0.05)
    raise RuntimeError("the broker did not %s within %.0f s" % (args.action, args.timeout))


def cmd_selftest(args):
    from . import selftest
    return selftest.run(verbose=args.verbose)


def parser():
    p = argparse.ArgumentParser(prog="cloud_emu", description="Local cloud emulator for the door station.")
    p.add_argument("--state", help="state directory (default: $%s)" % STATE_ENV)
    sub = p.add_subparsers(dest="cmd", required=True)

    s = sub.add_parser("serve", help="run the HTTPS API, mosquitto and the cloud's MQTT client")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--http-port", type=int, default=0, help="HTTPS API port (default: chosen at run time)")
    s.add_argument("--plain-http-port", type=int, default=0, help="plain HTTP API port (default: run time)")
    s.add_argument("--mqtt-port", type=int, default=0, help="plain MQTT port (default: run time)")
    s.add_argument("--mqtts-port", type=int, default=0, help="MQTT over TLS port (default: run time)")
    s.add_argument("--storage-port", type=int, default=0, help="object storage HTTPS port (default: run time)")
    s.add_argument("--strict", action="store_true",
                   help="refuse bad signatures, expired times and unknown tokens")
    s.add_argument("--identity", action="append", metavar="UUID:AUTHKEY", help="a device allowed to bootstrap")
    s.add_argument("--device-conf", help="take UUID and AUTHKEY from a device.conf file")
    s.add_argument("--schema", help="product schema (JSON array) to hand out at activation")
    s.add_argument("--ca", help="issue the server certificate from this CA (PEM) instead of a test CA")
    s.add_argument("--ca-key", help="the private key (PEM, unencrypted) of --ca")
    s.set_defaults(fn=cmd_serve)

    s = sub.add_parser("token", help="issue a 14-character binding token for a new device")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--region", default="AY")
    s.add_argument("--uuid", help="also register this device identity")
    s.add_argument("--auth-key")
    s.set_defaults(fn=cmd_token)

    s = sub.add_parser("identity", help="register a device identity (uuid and auth key)")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("uuid")
    s.add_argument("auth_key")
    s.set_defaults(fn=cmd_identity)

    s = sub.add_parser("dp", help="send a data-point command (protocol 5) to a device")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--ack-id", help="ask the device for a protocol-26 acknowledgement")
    s.add_argument("devid")
    s.add_argument("json", help='DPs, e.g. \'{"101":true}\', or a whole command with "dps"')
    s.set_defaults(fn=cmd_dp)

    s = sub.add_parser("send", help="send a framed message of any protocol to a device")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--ack-id")
    s.add_argument("devid")
    s.add_argument("protocol", type=int)
    s.add_argument("json", help="the data object")
    s.set_defaults(fn=cmd_send)

    s = sub.add_parser("send-lines", help="send framed messages to a device, a line each on standard input "
                                          "(PROTOCOL JSON), over one broker connection; a JSON line answers each")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--ready-file", help="written once the broker connection is up")
    s.add_argument("devid")
    s.set_defaults(fn=cmd_send_lines)

    s = sub.add_parser("watch", help="print every decoded message a device publishes")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--count", type=int, default=0, help="stop after this many messages")
    s.add_argument("--timeout", type=float, default=0.0, help="stop after this many seconds")
    s.add_argument("--ready-file", help="written once the subscription stands")
    s.add_argument("--topic", help="another topic of the device's (default smart/device/out/DEVID)")
    s.add_argument("--logs", action="store_true",
                   help="the online log topics log/+/DEVID (failure texts, run state, real-time lines)")
    s.add_argument("devid")
    s.set_defaults(fn=cmd_watch)

    s = sub.add_parser("answer", help="script the next answer(s) of one API")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("api")
    g = s.add_mutually_exclusive_group()
    g.add_argument("--error", help="errorCode to answer")
    g.add_argument("--result", help="result JSON to answer")
    g.add_argument("--clear", action="store_true", help="withdraw the scripted answers of this API")
    s.add_argument("--msg", help="errorMsg with --error")
    s.add_argument("--times", type=int, default=1, help="how many calls (-1: every call)")
    s.add_argument("--plain", action="store_true", help="answer unencrypted (e:false)")
    s.set_defaults(fn=cmd_answer)

    s = sub.add_parser("set", help="set a value the API answers with: %s" % ", ".join(SETTINGS))
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("key")
    s.add_argument("value", help='JSON, e.g. \'"+08:00"\' or 3600')
    s.set_defaults(fn=cmd_set)

    s = sub.add_parser("firmware", help="offer a firmware file to the upgrade queries")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("file", nargs="?")
    s.add_argument("--version")
    s.add_argument("--type", type=int, default=0, help="firmware type the offer is for")
    s.add_argument("--offer", choices=("upgrade", "silent", "both"), default="both",
                   help="which query offers it")
    s.add_argument("--mode", default="range", help="range, full, norange, damaged or drop:N (see the server)")
    s.add_argument("--http-only", action="store_true", help="offer no httpsUrl")
    s.add_argument("--clear", action="store_true", help="withdraw the offer")
    s.set_defaults(fn=cmd_firmware)

    s = sub.add_parser("lan", help="act as a phone app on the station's LAN protocol")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--port", type=int, default=6668, help="the station's TCP port")
    s.add_argument("--udp-port", type=int, default=6667, help="where discovery broadcasts arrive")
    s.add_argument("--ap-port", type=int, default=6669, help="the provisioning listener's port")
    s.add_argument("--timeout", type=float, default=5.0)
    s.add_argument("--seq", type=int, default=1)
    s.add_argument("--local-key", help="the device's 16-character local key (activated station)")
    s.add_argument("--before-activation", action="store_true", help="use the default key, not the local key")
    s.add_argument("--default-key", help="the station's default LAN key, 32 hex digits")
    s.add_argument("--disc-key", help="the discovery key, 32 hex digits")
    s.add_argument("--ap-key", help="the provisioning key, 32 hex digits")
    lsub = s.add_subparsers(dest="lan_cmd", required=True)
    ls = lsub.add_parser("heartbeat", help="send a heartbeat, print the answer")
    ls = lsub.add_parser("query", help="ask for every DP value")
    ls.add_argument("--cid")
    ls = lsub.add_parser("dp", help="send a DP command (type 7, 3.3 envelope)")
    ls.add_argument("json", help='DPs, e.g. \'{"1":true}\', or a whole command with "dps"')
    ls.add_argument("--wait-report", action="store_true", help="also print the next report")
    ls = lsub.add_parser("router", help="change the station's router (frame 15), print the answer")
    ls.add_argument("--ssid", required=True)
    ls.add_argument("--passwd")
    ls.add_argument("--passwd-json", help="the password as a JSON value (e.g. 12345678, a number), instead of --passwd")
    ls = lsub.add_parser("discover", help="wait for one discovery broadcast and print it")
    ls = lsub.add_parser("provision", help="send Wi-Fi credentials and a binding token (frame 1 or 20)")
    ls.add_argument("--ssid", required=True)
    ls.add_argument("--passwd")
    ls.add_argument("--passwd-json", help="the password as a JSON value (e.g. 12345678, a number), instead of --passwd")
    ls.add_argument("--token", help="the token to send (default: a new one this cloud issues)")
    ls.add_argument("--region", default="AY")
    ls.add_argument("--plain", action="store_true", help="frame type 1 (plain JSON) instead of 20")
    s.set_defaults(fn=cmd_lan)

    s = sub.add_parser("broker", help="stop or start the running server's broker (same ports, same accounts)")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("action", choices=("stop", "start"))
    s.add_argument("--timeout", type=float, default=30.0, help="how long to wait for it")
    s.set_defaults(fn=cmd_broker)

    s = sub.add_parser("objects", help="list the stored objects, or fetch one (--get KEY)")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("--get", metavar="KEY", help="write this object's bytes")
    s.add_argument("--out", help="to this file (default: standard output)")
    s.add_argument("--decrypt", metavar="DEVID", help="decrypt the picture with this device's picture key")
    s.set_defaults(fn=cmd_objects)

    s = sub.add_parser("events", help="the notifications devices published (doorbell...), oldest first")
    s.add_argument("--state", dest="state", default=argparse.SUPPRESS)
    s.add_argument("devid", nargs="?", help="only this device's")
    s.set_defaults(fn=cmd_events)

    s = sub.add_parser("selftest", help="check the codecs against openssl and known vectors")
    s.add_argument("-v", "--verbose", action="store_true")
    s.set_defaults(fn=cmd_selftest)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    if not hasattr(args, "state"):
        args.state = None
    try:
        return args.fn(args)
    except KeyboardInterrupt:
        return 130
    except (RuntimeError, OSError, ValueError) as exc:
        # The broker or the server is not there, a device is unknown: one
        # line, not a traceback (MqttError is a RuntimeError).
        sys.stderr.write("cloud_emu %s: %s\n" % (args.cmd, exc))
        return 1
