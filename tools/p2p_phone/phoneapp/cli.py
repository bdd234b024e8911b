"""The phone app's command line: the parser, the final JSON line and the
exit status (0 ok, 1 failure, 2 usage error)."""
import argparse
import json
import os
import re
import signal
import sys
import threading
import time

from .cloud import Cloud, Failure, say


class Usage(Exception):
    pass


class Parser(argparse.ArgumentParser):
    """Usage errors become one JSON line and status 2, not argparse's exit."""

    def error(self, message):
        raise Usage("%s: %s" % (self.prog, message))


def _positive(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number of seconds" % text)
    if not v > 0 or v > 86400:
        raise argparse.ArgumentTypeError("%r is not a number of seconds from 0 to 86400" % text)
    return v


def _dp_id(text):
    if not re.fullmatch(r"[0-9]{1,3}", text) or not 1 <= int(text) <= 255:
        raise argparse.ArgumentTypeError("DP id %r is not a number from 1 to 255" % text)
    return int(text)


def _day(text):
    m = re.fullmatch(r"(\d{4})(\d{2})(\d{2})", text)
    if not m:
        raise argparse.ArgumentTypeError("day %r is not YYYYMMDD" % text)
    try:
        time.strptime(text, "%Y%m%d")
    except ValueError:
        raise argparse.ArgumentTypeError("day %r is not a date" % text)
    return text


def _event(text):
    if not re.fullmatch(r"[0-9]{1,10}", text) or int(text) > 0xFFFFFFFF:
        raise argparse.ArgumentTypeError("EVENT %r is not a record's start time in seconds (see `records`)" % text)
    return int(text)


def _host_port(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise argparse.ArgumentTypeError("%r is not HOST:PORT" % text)
    return host, int(port)


def _dps_json(text):
    try:
        v = json.loads(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError("not JSON: %s" % exc)
    if not isinstance(v, dict) or not v:
        raise argparse.ArgumentTypeError('give a JSON object of DPs, e.g. \'{"241":true}\'')
    for k in v:
        _dp_id(k)
    return v


def parser():
    p = Parser(prog="phone_app", description="The phone app against a station and its local cloud.")
    p.add_argument("--state", required=True, help="the cloud emulator's state folder")
    p.add_argument("--p2p-phone", default=None, help="the built p2p_phone binary (live, talk, records...)")
    p.add_argument("--dev", help="the station's device id (default: the only activated device)")
    p.add_argument("--timeout", type=_positive, default=60.0, help="bound of the whole command (s, default 60)")
    p.add_argument("--tcp-relay", type=_host_port, metavar="HOST:PORT",
                   help="call through this relay server's TCP side (the token names no ICE server)")
    p.add_argument("--udp-relay", type=_host_port, metavar="HOST:PORT",
                   help="call through this relay server's UDP side (the token names no ICE server)")
    p.add_argument("--turn", type=_host_port, metavar="HOST:PORT",
                   help="call through this TURN server alone (the token's only ICE server; no STUN, no relay "
                        "server)")
    p.add_argument("--relay-auth", default="phone-app:phone-app-relay-credential", metavar="USER:CREDENTIAL",
                   help="the relay's (or TURN server's) username and credential for the call's session")
    sub = p.add_subparsers(dest="cmd", parser_class=Parser)
    sub.required = True

    s = sub.add_parser("provision", help="hand a binding token to a new station (access point or LAN)")
    s.add_argument("--root", required=True, help="the station's board root")
    s.add_argument("--ssid", default="Home", help="the home network's name (access point provisioning)")
    s.add_argument("--passwd", default="homepass1", help="the home network's password")
    s.add_argument("--host", default="127.0.0.1", help="where the station listens")

    s = sub.add_parser("wait-online", help="wait until the station is online with its cloud")
    s.add_argument("--seconds", type=_positive, help="how long to wait (default: --timeout)")

    s = sub.add_parser("dp", help="read or set data points")
    dsub = s.add_subparsers(dest="dp_cmd", parser_class=Parser)
    dsub.required = True
    g = dsub.add_parser("get", help="the values the station reports (default: every DP of the schema)")
    g.add_argument("ids", nargs="*", type=_dp_id, metavar="DPID")
    g = dsub.add_parser("set", help="send a set (protocol 5) and wait for the station's report")
    g.add_argument("json", type=_dps_json, metavar="JSON")

    s = sub.add_parser("live", help="watch live: video into an Annex-B file, sound into a WAV")
    s.add_argument("--seconds", type=_positive, required=True)
    s.add_argument("--out", required=True, help="the H.264 Annex-B file")
    s.add_argument("--audio", help="the WAV file (16-bit PCM)")
    s.add_argument("--times", help="a text file of the frames' times: a line per video frame, \"v TIME ARRIVAL\", "
                                   "and per audio record, \"a TIME ARRIVAL\" (the station's frame time in ms, "
                                   "the phone's monotonic arrival time in ms)")
    s.add_argument("--sub", action="store_true", help="the sub stream instead of the main stream")

    s = sub.add_parser("talk", help="talk back: a WAV sent to the station's speaker")
    s.add_argument("--wav", required=True)

    s = sub.add_parser("records", help="the day's recordings on the station's card")
    s.add_argument("--day", type=_day, required=True, metavar="YYYYMMDD")

    s = sub.add_parser("playback", help="play a recording back into an Annex-B file")
    s.add_argument("event", type=_event, metavar="EVENT")
    s.add_argument("--out", required=True)
    s.add_argument("--seconds", type=_positive)
    s.add_argument("--stay", type=_positive, metavar="SECONDS",
                   help="after the end, stay on the page that long: the session open, no stop sent, nothing asked")

    s = sub.add_parser("download", help="download a recording (.media records or Annex-B video)")
    s.add_argument("event", type=_event, metavar="EVENT")
    s.add_argument("--out", required=True)
    s.add_argument("--stay", type=_positive, metavar="SECONDS",
                   help="after the end, stay on the page that long: the session open, nothing asked")

    s = sub.add_parser("events", help="the doorbell notifications with their pictures")
    s.add_argument("--out-dir", help="where the pictures go (default: no pictures fetched)")
    return p


def parse(argv):
    """The parsed arguments; Usage on any error (also the checks argparse
    cannot make)."""
    args = parser().parse_args(argv)
    if args.cmd in ("live", "talk", "records", "playback", "download") and not args.p2p_phone:
        raise Usage("phone_app %s: give --p2p-phone BUILD/tools/p2p_phone/p2p_phone" % args.cmd)
    if args.p2p_phone and args.cmd in ("live", "talk", "records", "playback", "download"):
        if not os.access(args.p2p_phone, os.X_OK):
            raise Usage("phone_app: --p2p-phone %s is not an executable" % args.p2p_phone)
    if args.cmd == "live" and not args.out.endswith((".h264", ".264")):
        raise Usage("phone_app live: --out is an .h264 file")
    if args.cmd == "download" and not args.out.endswith((".media", ".h264", ".264")):
        raise Usage("phone_app download: --out is a .media or .h264 file")
    if args.cmd == "wait-online" and args.seconds is None:
        args.seconds = args.timeout
    user, sep, credential = args.relay_auth.partition(":")
    if not user or not sep or not credential:
        raise Usage("phone_app: --relay-auth is USER:CREDENTIAL")
    args.relays = {kind: (hp[0], hp[1], user, credential)
                   for kind, hp in (("tcp", args.tcp_relay), ("udp", args.udp_relay), ("turn", args.turn)) if hp}
    return args


def emit(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def run(args):
    from . import commands
    cloud = Cloud(args.state)
    if args.cmd not in ("provision", "wait-online"):
        cloud.check()  # those two wait for a cloud being started
    fn = {"provision": commands.provision, "wait-online": commands.wait_online, "dp": commands.dp,
          "live": commands.live, "talk": commands.talk, "records": commands.records,
          "playback": commands.playback, "download": commands.download, "events": commands.events}[args.cmd]
    return fn(cloud, args)


class Stopped(Exception):
    pass


def _stop(signum, _frame):
    # Unwinds like an error: every child is ended on the way out.
    raise Stopped("stopped by signal %d" % signum)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if any(a in ("-h", "--help") for a in argv):
        try:
            parser().parse_args(argv)
        except SystemExit:
            return 0
    try:
        args = parse(argv)
    except Usage as exc:
        sys.stderr.write("%s\n" % exc)
        emit({"ok": False, "error": str(exc), "usage": True})
        return 2
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGTERM, _stop)
        signal.signal(signal.SIGHUP, _stop)
    try:
        result = run(args)
    except Stopped as exc:
        say(str(exc))
        emit({"ok": False, "error": str(exc)})
        return 1
    except Failure as exc:
        say(str(exc))
        out = {"ok": False, "error": str(exc)}
        out.update(exc.fields)
        emit(out)
        return 1
    except KeyboardInterrupt:
        emit({"ok": False, "error": "interrupted"})
        return 1
    out = {"ok": True}
    out.update(result)
    emit(out)
    return 0
