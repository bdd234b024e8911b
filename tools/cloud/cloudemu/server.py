"""cloud_emu serve: the HTTPS API, the broker and the cloud's MQTT client,
started together and stopped together."""

import asyncio
import configparser
import json
import logging
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

from aiohttp import web

from . import api as api_mod
from . import broker as broker_mod
from . import codec, mqttc, objstore, pki
from . import web as web_mod
from .state import State

API_PATH = "/d.json"
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)
# `cloud_emu broker stop|start` asks the running server with these.
BROKER_STOP_SIGNAL = signal.SIGUSR1
BROKER_START_SIGNAL = signal.SIGUSR2
# Requests still running at stop get this long to finish; the runner that
# started us sends SIGKILL 5 s after its SIGTERM.
SHUTDOWN_S = 2.0


def log(msg):
    sys.stdout.write("%s cloud_emu: %s\n" % (time.strftime("%H:%M:%S"), msg))
    sys.stdout.flush()


def _host_port(port, standard):
    # A broker on the standard port is named by its bare host, as a real
    # cloud does; on a test port the port travels with the host.
    return "localhost" if port == standard else "localhost:%d" % port


def make_urls(https_port, http_port, mqtt_port, mqtts_port):
    https = "https://localhost:%d%s" % (https_port, API_PATH)
    return {
        "httpUrl": "http://localhost:%d%s" % (http_port, API_PATH),
        "httpsUrl": https,
        "httpsPSKUrl": https,
        "mqttsUrl": _host_port(mqtts_port, 8883),
        "mqttUrl": _host_port(mqtt_port, 1883),
        "mediaMqttUrl": _host_port(mqtts_port, 8883),
    }


def read_device_conf(path):
    """UUID and AUTHKEY of section "Kova" of a device.conf file."""
    parser = configparser.ConfigParser()
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_string(f.read())
    sec = parser["Kova"]
    return sec.get("UUID", "").strip(), sec.get("AUTHKEY", "").strip()


class _OneLine(logging.Handler):
    """aiohttp's own complaints (a request that is not HTTP, a client gone
    mid-answer) as one log line each, without a traceback."""

    def emit(self, record):
        exc = record.exc_info[1] if record.exc_info else None
        log("http: %s%s" % (record.getMessage(), ": %s" % exc if exc else ""))


def _quiet_aiohttp():
    for name in ("aiohttp.server", "aiohttp.web", "aiohttp.access"):
        logger = logging.getLogger(name)
        logger.handlers = [_OneLine()]
        logger.propagate = False


def build_app(the_api, web_signal=None):
    async def handle(request):
        raw = request.raw_path
        query = raw.split("?", 1)[1] if "?" in raw else ""
        body = await request.read()
        try:
            answer = the_api.handle(query, body)
        except Exception as exc:  # pylint: disable=broad-except
            log("call failed: %s: %s" % (type(exc).__name__, exc))
            answer = codec.plain_answer({"success": False, "t": int(time.time()),
                                         "errorCode": "REMOTE_API_RUN_UNKNOW_FAILED"})
        # Always 200 with a Content-Length: the device reads refusals from the JSON.
        return web.Response(text=json.dumps(answer, separators=(",", ":")), content_type="application/json")

    app = web.Application(client_max_size=1 << 20)
    app.router.add_post(API_PATH, handle)
    app.router.add_get("/firmware/{name}", lambda request: serve_firmware(the_api.state, request))
    if web_signal is not None:
        web_mod.add_routes(app, web_signal)
    return app


def _parse_range(header, size):
    """(start, end inclusive) of "bytes=a-b" or "bytes=a-"; None when absent or unusable."""
    if not header or not header.startswith("bytes=") or "," in header:
        return None
    first, _, last = header[6:].partition("-")
    try:
        start = int(first)
        end = int(last) if last else size - 1
    except ValueError:
        return None
    if start < 0 or start >= size or end < start:
        return None
    return start, min(end, size - 1)


async def serve_firmware(state, request):
    """The offered firmware file. Modes (firmware.json "mode"): "range"
    (byte ranges, 206), "full" (ranges ignored: always 200), "norange" (200
    with Accept-Ranges: none), "drop:N" (ranges, but the first answer is cut
    after N bytes by closing the connection), "damaged" (ranges, but the byte
    in the middle of the file is served flipped, so the bytes miss the
    offered digest)."""
    offer = state.read("firmware")
    if not offer or request.match_info["name"] != offer.get("name"):
        raise web.HTTPNotFound()
    with open(os.path.join(state.dir, offer["file"]), "rb") as f:
        data = f.read()
    mode = offer.get("mode", "range")
    if mode == "damaged" and data:
        mid = len(data) // 2
        data = data[:mid] + bytes([data[mid] ^ 0xFF]) + data[mid + 1:]
    rng = None if mode in ("full", "norange") else _parse_range(request.headers.get("Range"), len(data))
    headers = {"Accept-Ranges": "none" if mode == "norange" else "bytes"}
    if mode == "full":
        headers = {}
    status = 200
    if rng:
        status = 206
        headers["Content-Range"] = "bytes %d-%d/%d" % (rng[0], rng[1], len(data))
        data = data[rng[0]:rng[1] + 1]
    log("firmware GET %s range=%s -> %d, %d bytes" % (offer["name"], request.headers.get("Range", "-"), status,
                                                       len(data)))
    cut = None
    if mode.startswith("drop:"):
        with state.update("firmware") as fw:
            if not fw.get("dropped"):
                fw["dropped"] = True
                cut = int(mode[5:])
    if cut is None:
        return web.Response(body=data, status=status, headers=headers, content_type="application/octet-stream")
    resp = web.StreamResponse(status=status, headers=headers)
    resp.content_type = "application/octet-stream"
    resp.content_length = len(data)
    await resp.prepare(request)
    await resp.write(data[:cut])
    log("firmware answer cut after %d bytes" % cut)
    request.transport.close()
    return resp


# The notifications a device publishes (doorbell, motion...): kept in
# order so that a phone app sees them later ("cloud_emu events").
NOTIFICATION_PROTOCOLS = (43,)
NOTIFICATIONS = "notifications.jsonl"


def keep_notification(state, out):
    msg = out.get("message")
    if not isinstance(msg, dict) or msg.get("protocol") not in NOTIFICATION_PROTOCOLS:
        return
    line = json.dumps({"devId": out.get("devId"), "received": round(time.time(), 3), "protocol": msg["protocol"],
                       "t": msg.get("t"), "data": msg.get("data")}, separators=(",", ":"))
    try:
        with state.locked(), open(os.path.join(state.dir, NOTIFICATIONS), "a", encoding="utf-8") as f:
            f.write(line + "\n")
    except OSError as exc:
        log("notification not kept: %s" % exc)


class CloudListener:
    """The cloud's subscription to every device's output topic: logs each
    decoded message."""

    def __init__(self, state, also=None):
        self.state = state
        self.client = None
        self.also = also

    def start(self):
        self.client = mqttc.connect(self.state, "cloud-main")
        subscribed = threading.Event()

        def on_message(_c, _u, m):
            out = mqttc.decode(self.state, m.topic, m.payload)
            log("device message %s" % json.dumps(out, separators=(",", ":")))
            keep_notification(self.state, out)
            if self.also is not None:
                self.also(out)

        def on_connect(client, _u, _f, rc):
            # Again after every reconnection (a broker stopped and started).
            if rc == 0:
                client.subscribe("smart/device/out/+", qos=1)
        self.client.on_message = on_message
        self.client.on_connect = on_connect
        self.client.on_subscribe = lambda *_a: subscribed.set()
        self.client.subscribe("smart/device/out/+", qos=1)
        # Subscribed before anyone is told the cloud listens: a device's
        # message right after a broker start is not lost.
        if not subscribed.wait(10):
            log("the cloud's subscription was not acknowledged within 10 s")

    def stop(self):
        if self.client is not None:
            self.client.disconnect()
            self.client.loop_stop()
            self.client = None


def _listen(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(("127.0.0.1", port))
    except OSError as exc:
        sock.close()
        raise SystemExit("cloud_emu: cannot listen on 127.0.0.1:%d: %s" % (port, exc))
    sock.listen(64)
    sock.setblocking(False)
    return sock


def _start_broker(state, ca, cert, key, args):
    """Starts mosquitto. Ports chosen here are free when chosen but may be
    taken before the broker binds them: then it tries again with new ones."""
    tries = 1 if (args.mqtt_port and args.mqtts_port) else 3
    for attempt in range(tries):
        broker = broker_mod.Broker(state, ca, cert, key, args.mqtt_port or broker_mod.free_port(),
                                   args.mqtts_port or broker_mod.free_port(), log=log)
        try:
            broker.start()
            return broker
        except RuntimeError as exc:
            if attempt + 1 == tries:
                raise
            log("%s; trying other ports" % exc)
    raise AssertionError("unreachable")


async def _serve(args):
    state = State(args.state)
    state.ensure_schema(args.schema)
    for ident in args.identity or []:
        uuid, _, auth = ident.partition(":")
        state.add_identity(uuid, auth)
    if args.device_conf and os.path.exists(args.device_conf):
        uuid, auth = read_device_conf(args.device_conf)
        if uuid and auth:
            state.add_identity(uuid, auth)
            log("identity %s taken from %s" % (uuid, args.device_conf))
    if bool(args.ca) != bool(args.ca_key):
        raise RuntimeError("--ca and --ca-key go together")
    _quiet_aiohttp()
    ca, cert, key = pki.ensure(state.dir, args.ca, args.ca_key)
    log("test CA in %s" % ca)

    # The API's sockets are bound here (port 0: the kernel's choice) and
    # handed to the server, so no other process can take them meanwhile.
    https_sock = _listen(args.http_port)
    http_sock = _listen(args.plain_http_port)
    https_port = https_sock.getsockname()[1]
    http_port = http_sock.getsockname()[1]
    storage_sock = _listen(getattr(args, "storage_port", 0) or 0)
    storage_port = storage_sock.getsockname()[1]
    _sca, storage_cert, storage_key = objstore.ensure_pki(state.dir)
    store = objstore.Store(state, storage_port, log=log)

    # The browser live view's STUN server, named in the offers' token.
    stun_transport, stun_port = await web_mod.start_stun()
    web_signal = web_mod.WebSignal(state, "stun:127.0.0.1:%d" % stun_port, log)
    web_signal.loop = asyncio.get_running_loop()
    broker = None
    listener = CloudListener(state, also=web_signal.on_device_message)
    runner = None
    storage_runner = None
    try:
        broker = _start_broker(state, ca, cert, key, args)
        mqtt_port, mqtts_port = broker.mqtt_port, broker.mqtts_port
        # A test's MQTT front (tools/demo/mqtt_front.py) may stand between the
        # station and the broker: the station is then told the front's ports.
        front = os.environ.get("KOVA_CLOUD_MQTT_FRONT", "")
        if front:
            told_plain, _, told_tls = front.partition(":")
            told = (int(told_plain or mqtt_port), int(told_tls or mqtts_port))
            log("the station is told the MQTT front's ports %d (plain) and %d (TLS)" % told)
        else:
            told = (mqtt_port, mqtts_port)
        the_api = api_mod.Api(state, make_urls(https_port, http_port, *told), strict=args.strict,
                              log=log, on_activate=lambda dev_id, dev: broker.add_device(dev_id, dev["secKey"]),
                              on_reset=broker.remove_device, storage=store)
        runner = web.AppRunner(build_app(the_api, web_signal), access_log=None)
        await runner.setup()
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(cert, key)
        await web.SockSite(runner, https_sock, ssl_context=tls, shutdown_timeout=SHUTDOWN_S).start()
        await web.SockSite(runner, http_sock, shutdown_timeout=SHUTDOWN_S).start()
        storage_runner = web.AppRunner(objstore.build_app(store), access_log=None)
        await storage_runner.setup()
        storage_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        storage_tls.load_cert_chain(storage_cert, storage_key)
        await web.SockSite(storage_runner, storage_sock, ssl_context=storage_tls,
                           shutdown_timeout=SHUTDOWN_S).start()
        # The stop signals are taken before ports.json tells anyone that the
        # emulator runs: a stop sent at once is a clean stop.
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        for sig in STOP_SIGNALS:
            loop.add_signal_handler(sig, _stop_once, stop)
        loop.add_signal_handler(BROKER_STOP_SIGNAL, _broker_ctl, state, broker, False, listener)
        loop.add_signal_handler(BROKER_START_SIGNAL, _broker_ctl, state, broker, True, listener)
        state.write("ports", {"https": https_port, "http": http_port, "mqtt": mqtt_port, "mqtts": mqtts_port,
                              "storage": storage_port, "pid": os.getpid(), "mosquitto_pid": broker.proc.pid, "ca": ca,
                              "url": "https://localhost:%d%s" % (https_port, API_PATH), "strict": args.strict,
                              "stun": stun_port, "web": "http://localhost:%d/web/live" % http_port,
                              "broker": "running"})
        listener.start()
        log("serving https://localhost:%d%s (plain http :%d)%s; state %s" %
            (https_port, API_PATH, http_port, " strict" if args.strict else "", state.dir))
        log("live view in a browser: http://localhost:%d/web/live" % http_port)
        await stop.wait()
        log("stopping")
    finally:
        listener.stop()
        stun_transport.close()
        if runner is not None:
            await runner.cleanup()
        if storage_runner is not None:
            await storage_runner.cleanup()
        storage_sock.close()
        https_sock.close()
        http_sock.close()
        if broker is not None:
            broker.stop()
        try:
            os.unlink(state.path("ports"))
        except FileNotFoundError:
            pass
    return 0


def _broker_ctl(state, broker, run, listener=None):
    """`cloud_emu broker stop|start`: an outage of the broker alone, on the
    same ports with the same accounts; ports.json says "broker" "stopped" or
    "running" (or "failed" with the reason) once it is done. The cloud's own
    listener goes and comes back with the broker, subscribed again before
    "running" is said."""
    entry = {"broker": "running" if run else "stopped", "mosquitto_pid": None}
    try:
        if run:
            if broker.proc is None:
                broker.start()
            entry["mosquitto_pid"] = broker.proc.pid
            if listener is not None and listener.client is None:
                listener.start()
        else:
            if listener is not None:
                listener.stop()
            broker.stop()
    except (RuntimeError, OSError, subprocess.SubprocessError, mqttc.MqttError) as exc:
        log("broker %s failed: %s" % ("start" if run else "stop", exc))
        entry = {"broker": "failed", "broker_error": str(exc), "mosquitto_pid": None}
    with state.update("ports") as ports:
        ports.update(entry)
        if entry["broker"] != "failed":
            ports.pop("broker_error", None)
    log("broker %s" % entry["broker"])


def _ignore_stop_signals():
    for sig in STOP_SIGNALS:
        signal.signal(sig, signal.SIG_IGN)


def _stop_once(stop):
    # The first stop signal starts the (bounded) clean-up; later ones are
    # ignored from here on. Left to the loop's handler, a late one would be
    # written to the loop's wake-up pipe, which is closed before the handler
    # is removed, and Python would print a "Bad file descriptor" traceback.
    # They are blocked as well: closing the loop puts the default action
    # back for a moment before serve() ignores them again, and a signal in
    # that moment would end the process by it. Held pending instead, it is
    # dropped when they are ignored again. By then the loop's thread is the
    # only one left.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    _ignore_stop_signals()
    stop.set()


def serve(args):
    try:
        return asyncio.run(_serve(args))
    except RuntimeError as exc:
        log("cannot serve: %s" % exc)
        return 1
    finally:
        # Closing the loop put the default handlers back; the process is
        # ending anyway, and a late SIGINT would otherwise interrupt the
        # exit with a KeyboardInterrupt.
        _ignore_stop_signals()
