"""The cloud's HTTPS API: checks a call (query signature, time, device),
opens its parameters, runs the named API and builds the signed, encrypted
answer. Transport-free: the HTTP server hands in the raw query and body.
"""

import hashlib
import hmac
import json
import time

from . import codec
from .state import random_text

# A call whose time differs from the server's by more than this is refused
# as expired in strict mode. The device's clock is set from every answer's
# "t", so a device that has spoken to the cloud once stays well inside it.
MAX_SKEW_S = 600

DEFAULT_TIME_ZONE = "+01:00"
# Summer time of 2024 and 2025 in Central Europe, in UTC seconds.
DEFAULT_DST = [[1711846800, 1729990800], [1743296400, 1761440400]]

P2P_CONFIG = {
    "initStr": "KOVA-TEST-INIT-0001",
    "crcKey": "kvcrc0001",
    "p2pKey": "kvp2pkey0000001",
    "wakeupServerKey": "kvwakekey00001",
    "wakeupServerList": ["127.0.0.1:10001"],
    "type": 4,
}


class ApiError(Exception):
    def __init__(self, code, msg=None):
        super().__init__(code)
        self.code = code
        self.msg = msg


def _inner_fail(code, msg, t):
    inner = {"success": False, "errorCode": code, "t": t}
    if msg is not None:
        inner["errorMsg"] = msg
    return inner


def _json_text_field(value):
    """Fields that carry JSON inside a string (modules, skillParam, versions)."""
    if isinstance(value, str):
        try:
            return json.loads(value)
        except (ValueError, RecursionError):
            return value
    return value


class Call:
    """One decoded call, handed to an API handler."""

    def __init__(self, api, query, params, key, dev_id, device, uuid, now):
        self.api = api
        self.query = query
        self.params = params
        self.key = key
        self.dev_id = dev_id
        self.device = device
        self.uuid = uuid
        self.now = now

    def text(self, name, required=True, maxlen=4096):
        value = self.params.get(name)
        if value is None and not required:
            return None
        if not isinstance(value, str) or len(value) > maxlen:
            raise ApiError("PARAM_ILLEGAL", "%s must be a text" % name)
        return value

    def number(self, name, required=True):
        value = self.params.get(name)
        if value is None and not required:
            return None
        if isinstance(value, bool) or not isinstance(value, int):
            raise ApiError("PARAM_ILLEGAL", "%s must be an integer" % name)
        return value


class Api:
    """Serves the API against a state directory."""

    def __init__(self, state, urls, strict=False, clock=time.time, log=print,
                 on_activate=None, on_reset=None, storage=None):
        self.state = state
        self.urls = urls
        self.strict = strict
        self.clock = clock
        self.log = log
        self.on_activate = on_activate
        self.on_reset = on_reset
        self.storage = storage  # objstore.Store, or None without object storage
        # name -> (versions accepted, key kind "uuid"/"devId", handler)
        self.table = {
            "kova.device.config.get": (("4.1",), "uuid", self.config_get),
            "kova.device.active": (("4.1",), "uuid", self.active),
            "kova.device.region.config.get": (("1.0",), "devId", self.region_config_get),
            "kova.device.reset": (("4.0",), "devId", self.reset),
            "kova.device.upgrade.get": (("4.2",), "devId", self.upgrade_get),
            "kova.device.upgrade.silent.get": (("4.2",), "devId", self.upgrade_get),
            "kova.device.upgrade.status.update": (("4.1",), "devId", self.upgrade_status_update),
            "kova.device.versions.update": (("4.1",), "devId", self.versions_update),
            "kova.device.skill.update": (("1.0",), "devId", self.skill_update),
            "kova.device.dynamic.config.get": (("1.0",), "devId", self.dynamic_config_get),
            "kova.device.dynamic.config.ack": (("1.0",), "devId", self.dynamic_config_ack),
            "orvo.online.debug.log": ((None,), "devId", self.debug_log),
            "kova.device.delete.status.get": (("1.0",), "devId", self.delete_status_get),
            "kova.device.token.create": (("1.0",), "devId", self.token_create),
            "kova.device.ipc.password.update": (("1.0",), "devId", self.password_update),
            "kova.device.ipc.p2p.config.get": (("2.0",), "devId", self.p2p_config_get),
            "kova.device.ipc.storage.secret.get": (("1.0",), "devId", self.storage_secret_get),
            "kova.device.restriction.config.get": (("1.0",), "devId", self.restriction_config_get),
            "kova.device.timer.count": (("4.0",), "devId", self.timer_count),
            "kova.device.timer.get": (("4.0",), "devId", self.timer_get),
            "kova.device.log.report": (("1.0",), "devId", self.log_report),
            "kova.device.property.save": (("1.0",), "devId", self.record_text),
            "kova.device.timer.log.upload": (("1.0",), "devId", self.record_text),
            "kova.device.construction.config.upload": (("1.0",), "devId", self.record_text),
            "kova.device.storage.config.get": (("3.0",), "devId", self.storage_config_get),
            "kova.device.domain.certificate.get": (("1.0",), "devId", self.certificate_get),
            "kova.device.ipc.media.storage.notify.upload.start": (("1.0",), "devId", self.record_text),
            "kova.device.ipc.media.storage.notify.upload.stop": (("1.0",), "devId", self.record_text),
            "kova.device.ipc.media.storage.report.event": (("1.0",), "devId", self.record_text),
            "kova.device.ai.face.report": (("2.0",), "devId", self.record_text),
            "kova.device.ai.face.new.stranger.report": (("2.0",), "devId", self.face_new_stranger),
            "kova.device.ai.face.aquaintance.sample.get": (("2.0",), "devId", self.face_acquaintances),
        }

    # ------------------------------------------------------------ entry

    def handle(self, raw_query, body):
        """Returns the answer object for one POST."""
        # A test may shift the server's time ("clockOffset" setting) to see the
        # device take its clock from the answers.
        now = int(self.clock()) + int(self.state.read("settings").get("clockOffset", 0))
        try:
            query = codec.parse_query(raw_query)
        except codec.CodecError as exc:
            return self._refuse(None, "PARAM_ILLEGAL", str(exc), now)
        api = query.get("a", "")
        sign = query.pop("sign", None)
        dev_id = query.get("devId")
        uuid = query.get("uuid")

        # Who is calling decides the key: the secret key of a device id, else
        # the auth key of a uuid. Without the key nothing can be checked or
        # opened, so an unknown caller gets a plain refusal.
        device = None
        if dev_id is not None:
            device = self.state.device(dev_id)
            key = device.get("secKey") if device else None
            kind = "devId"
        elif uuid is not None:
            key = self.state.read("identities").get(uuid)
            kind = "uuid"
        else:
            key, kind = None, None
        if key is None:
            return self._refuse(api, "GATEWAY_NOT_EXISTS", "device is not known to this cloud", now,
                                who=dev_id or uuid)

        sign_ok = sign is not None and sign == codec.query_sign(query, key)
        self.log("call a=%s sign=%s key=%s v=%s %s=%s" % (api, "ok" if sign_ok else "BAD",
                                                           "secKey" if kind == "devId" else "auth_key",
                                                           query.get("v", "-"), kind, dev_id or uuid))
        if not sign_ok and self.strict:
            return self._refuse(api, "signature error", "the query signature does not match", now, who=dev_id or uuid)

        try:
            params = codec.decode_body(body, key)
        except codec.CodecError as exc:
            return self._refuse(api, "signature error", "parameters cannot be opened: %s" % exc, now,
                                who=dev_id or uuid)

        if self.strict:
            expired = self._expired(query, params, now)
            if expired:
                return self._refuse(api, "EXPIRE", expired, now, who=dev_id or uuid)

        # Scripted answers come first, for any API name: a test can so
        # stand in for APIs this emulator does not serve itself.
        scripted = self._take_scripted(api)
        if scripted is not None:
            if "errorCode" in scripted:
                inner = _inner_fail(scripted["errorCode"], scripted.get("errorMsg"), now)
            else:
                inner = {"success": True, "t": now, "result": scripted.get("result", {})}
            self.log("scripted answer for %s: %s" % (api, scripted.get("errorCode", "result")))
            if scripted.get("plain"):
                return self._plain(api, inner, dev_id or uuid)
            return self._answer(api, key, now, inner, dev_id or uuid)

        entry = self.table.get(api)
        if entry is None or query.get("v") not in entry[0]:
            return self._answer(api, key, now, _inner_fail("API_OR_API_VERSION_WRONG", "no such API or version", now),
                                dev_id or uuid)
        if entry[1] != kind:
            return self._answer(api, key, now,
                                _inner_fail("DEV_ID_ILLEGAL", "this API is called with the %s" % entry[1], now),
                                dev_id or uuid)

        call = Call(api, query, params, key, dev_id, device, uuid, now)
        try:
            result = entry[2](call)
            inner = {"success": True, "t": now, "result": {} if result is None else result}
        except ApiError as exc:
            inner = _inner_fail(exc.code, exc.msg, now)
        except Exception as exc:  # pylint: disable=broad-except
            # Parameters of a shape no handler foresaw: the device gets the
            # cloud's own failure answer, the log one line.
            self.log("handler of %s failed: %s: %s" % (api, type(exc).__name__, exc))
            inner = _inner_fail("REMOTE_API_RUN_UNKNOW_FAILED", "the call could not be run", now)
        return self._answer(api, key, now, inner, dev_id or uuid)

    def _expired(self, query, params, now):
        try:
            t_query = int(query.get("t", ""))
        except ValueError:
            return "request has no time"
        t_body = params.get("t")
        if t_body is not None and t_body != t_query:
            return "times of query and parameters differ"
        if abs(t_query - now) > MAX_SKEW_S:
            return "request time %d is off the server time by more than %d s" % (t_query, MAX_SKEW_S)
        return None

    def _take_scripted(self, api):
        if not self.state.read("answers").get(api):
            return None
        with self.state.update("answers") as answers:
            queue = answers.get(api)
            if not queue:
                return None
            entry = queue[0]
            times = entry.get("times", 1)
            if times > 0:
                times -= 1
                if times == 0:
                    queue.pop(0)
                else:
                    entry["times"] = times
            if not queue:
                del answers[api]
            return entry

    def _record(self, api, who, inner, plain):
        line = {"t": inner.get("t"), "a": api, "who": who, "success": bool(inner.get("success")),
                "plain": plain}
        if not inner.get("success"):
            line["errorCode"] = inner.get("errorCode")
        with open(self.state.path("calls.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(line, sort_keys=True) + "\n")
        self.log("answer a=%s success=%s%s" % (api, line["success"],
                                               "" if line["success"] else " errorCode=%s" % line["errorCode"]))

    def _answer(self, api, key, now, inner, who):
        self._record(api, who, inner, False)
        return codec.encode_answer(inner, key, now)

    def _plain(self, api, inner, who):
        self._record(api, who, inner, True)
        return codec.plain_answer(inner)

    def _refuse(self, api, code, msg, now, who=None):
        return self._plain(api, _inner_fail(code, msg, now), who)

    # ------------------------------------------------------------ helpers

    def _time_zone(self):
        settings = self.state.read("settings")
        return settings.get("stdTimeZone", DEFAULT_TIME_ZONE), settings.get("dstIntervals", DEFAULT_DST)

    def _url_config(self, with_dst):
        result = dict(self.urls)
        zone, dst = self._time_zone()
        result["stdTimeZone"] = zone
        if with_dst:
            result["dstIntervals"] = dst
        return result

    def _update_device(self, dev_id, fn):
        with self.state.update("devices", private=True) as devices:
            dev = devices.get(dev_id)
            if dev is None:
                raise ApiError("GATEWAY_NOT_EXISTS", "device was removed")
            return fn(dev)

    def _require_active(self, call):
        if not call.device.get("active"):
            raise ApiError("GATEWAY_NOT_EXISTS", "device is not activated")

    # ------------------------------------------------------------ APIs before activation

    def config_get(self, call):
        other = call.query.get("other")
        if other is not None:
            try:
                other_obj = json.loads(other)
            except (ValueError, RecursionError):
                raise ApiError("PARAM_ILLEGAL", "other is not JSON")
            if not isinstance(other_obj, dict):
                raise ApiError("PARAM_ILLEGAL", "other is not a JSON object")
        return self._url_config(with_dst=True)

    # Activation fields every device sends, and those that carry JSON inside
    # a text (a device that sends the array or object itself is refused in
    # strict mode, so that the mistake shows in a test).
    ACTIVE_TEXTS = ("softVer", "productKey", "baselineVer", "cadVer", "cdVer")
    ACTIVE_JSON_TEXTS = (("options", True), ("modules", False), ("skillParam", False))

    def _check_active_fields(self, call):
        for name in self.ACTIVE_TEXTS:
            call.text(name, maxlen=64)
        for name, required in self.ACTIVE_JSON_TEXTS:
            value = call.text(name, required=required, maxlen=8192)
            if value is None:
                continue
            try:
                json.loads(value)
            except (ValueError, RecursionError):
                raise ApiError("PARAM_ILLEGAL", "%s must be a text holding JSON" % name)

    def active(self, call):
        token = call.text("token", maxlen=16)
        pv = call.text("protocolVer", maxlen=8)
        if pv not in codec.FRAME_VERSIONS:
            raise ApiError("PARAM_ILLEGAL", "protocolVer must be 2.1 or 2.2")
        if self.strict:
            self._check_active_fields(call)
        with self.state.update("tokens", private=True) as tokens:
            entry = tokens.get(token)
            if entry is None:
                if self.strict:
                    raise ApiError("TOKEN_INVALID", "binding token is not known")
                entry = tokens[token] = {"region": "AY", "reg_key": "", "issued": call.now, "used_by": None}
            elif self.strict and entry.get("used_by") not in (None, call.uuid):
                raise ApiError("TOKEN_INVALID", "binding token was used by another device")
            entry["used_by"] = call.uuid
            region = entry.get("region", "AY")
        schema = self.state.schema()
        schema_text = json.dumps(schema, separators=(",", ":"))
        schema_id = "kv" + hashlib.md5(schema_text.encode()).hexdigest()[:12]
        with self.state.update("devices", private=True) as devices:
            dev_id = None
            for known_id, dev in devices.items():
                if dev.get("uuid") == call.uuid:
                    dev_id = known_id
            if dev_id is None:
                # 22 characters: the device id is also its MQTT client id,
                # and MQTT 3.1 brokers refuse client ids above 23.
                dev_id = "kv" + random_text(20)
            dev = devices.setdefault(dev_id, {"uuid": call.uuid, "created": call.now})
            # Every activation hands out fresh keys, as after a reset.
            dev.update({
                "active": True, "activated": call.now, "secKey": random_text(16), "localKey": random_text(16),
                "pv": pv, "softVer": call.params.get("softVer"), "productKey": call.params.get("productKey"),
                "baselineVer": call.params.get("baselineVer"), "token": token, "region": region,
                "modules": _json_text_field(call.params.get("modules")),
                "skillParam": _json_text_field(call.params.get("skillParam")),
                "options": _json_text_field(call.params.get("options")),
                "schemaId": schema_id,
            })
            record = dict(dev)
        if self.on_activate:
            self.on_activate(dev_id, record)
        return {"devId": dev_id, "secKey": record["secKey"], "localKey": record["localKey"],
                "schemaId": schema_id, "schema": schema_text, "skillResult": {"p2pId": "KOVA-" + dev_id[2:14]}}

    # ------------------------------------------------------------ APIs after activation

    def region_config_get(self, call):
        call.text("region", maxlen=8)
        return self._url_config(with_dst=False)

    def reset(self, call):
        def clear(dev):
            dev["active"] = False
            dev["reset"] = call.now
        self._update_device(call.dev_id, clear)
        if self.on_reset:
            self.on_reset(call.dev_id)

    def upgrade_get(self, call):
        # Nothing is offered ({}) unless a firmware file was registered for
        # this API ("cloud_emu firmware").
        if call.api == "kova.device.upgrade.get":
            call.number("type")
        offer = self.state.read("firmware")
        if not offer or call.api not in offer.get("apis", ()):
            return {}
        if call.api == "kova.device.upgrade.get" and call.params["type"] != offer.get("type", 0):
            return {}
        # The digest is keyed with the asking device's secret key, over the
        # upper-case hexadecimal SHA-256 of the file.
        digest = hmac.new(call.key.encode(), offer["sha256"].encode(), hashlib.sha256).hexdigest().upper()
        path = "/firmware/" + offer["name"]
        result = {"url": self.urls["httpUrl"].rsplit("/", 1)[0] + path, "size": str(offer["size"]),
                  "hmac": digest, "version": offer["version"], "type": offer.get("type", 0)}
        if offer.get("https", True):
            result["httpsUrl"] = self.urls["httpsUrl"].rsplit("/", 1)[0] + path
        return result

    def upgrade_status_update(self, call):
        fw_type = call.number("type")
        status = call.number("upgradeStatus")
        self._update_device(call.dev_id, lambda dev: dev.setdefault("upgradeStatus", {}).update(
            {call.params.get("subId") or str(fw_type): status}))

    def versions_update(self, call):
        versions = call.params.get("versions")
        if versions is None:
            raise ApiError("PARAM_ILLEGAL", "versions missing")
        versions = _json_text_field(versions)
        self._update_device(call.dev_id, lambda dev: dev.update({"versions": versions}))

    def skill_update(self, call):
        skill = _json_text_field(call.text("skill", maxlen=8192))
        self._update_device(call.dev_id, lambda dev: dev.update({"skill": skill}))

    def dynamic_config_get(self, call):
        zone, dst = self._time_zone()
        ack_id = random_text(12)
        self._update_device(call.dev_id, lambda dev: dev.update({"pendingAckId": ack_id}))
        return {"config": {"stdTimeZone": zone, "dstIntervals": dst}, "ackId": ack_id}

    def dynamic_config_ack(self, call):
        ack_id = call.text("ackId", maxlen=64)

        def ack(dev):
            if self.strict and dev.get("pendingAckId") != ack_id:
                raise ApiError("PARAM_ILLEGAL", "ackId was not handed out")
            dev["ackedAckId"] = ack_id
            dev.pop("pendingAckId", None)
        self._update_device(call.dev_id, ack)

    def debug_log(self, call):
        data = call.text("data", maxlen=65536)
        self._update_device(call.dev_id, lambda dev: dev.update({"resetLog": data}))

    def delete_status_get(self, call):
        if not call.device.get("active"):
            raise ApiError("GATEWAY_NOT_EXISTS", "device is not activated")
        return {}

    def token_create(self, call):
        region = call.device.get("region", "AY")
        full = self.state.issue_token(region, call.now)
        # The device puts its region code in front of the answer itself.
        return {"token": full[2:]}

    def password_update(self, call):
        self._require_active(call)
        password = call.text("password", maxlen=32)
        self._update_device(call.dev_id, lambda dev: dev.update({"p2pPassword": password}))

    def p2p_config_get(self, call):
        self._require_active(call)
        call.number("type", required=False)
        result = dict(P2P_CONFIG)
        result["p2pId"] = "KOVA-" + call.dev_id[2:14]
        return result

    def storage_secret_get(self, call):
        def key(dev):
            return dev.setdefault("encryptKey", random_text(16))
        return {"encryptKey": self._update_device(call.dev_id, key)}

    def restriction_config_get(self, call):
        return {"storage": {"mtu": 10}}

    def _timers(self):
        timers = self.state.read("timers.json")
        return int(timers.get("lastFetchTime", 1)), list(timers.get("timers", []))

    def timer_count(self, call):
        last, timers = self._timers()
        return {"lastFetchTime": last, "count": len(timers)}

    def timer_get(self, call):
        try:
            offset = int(call.params.get("offset", 0))
            limit = int(call.params.get("limit", 6))
        except (TypeError, ValueError):
            raise ApiError("PARAM_ILLEGAL", "offset and limit must be decimal")
        if offset < 0 or limit < 0:
            raise ApiError("PARAM_ILLEGAL", "offset and limit must not be negative")
        _, timers = self._timers()
        return {"timers": timers[offset:offset + limit]}

    def record_text(self, call):
        # Calls whose parameters are the caller's own JSON: kept per API.
        params = {k: v for k, v in call.params.items() if k != "t"}
        self._update_device(call.dev_id, lambda dev: dev.setdefault("uploads", {}).update({call.api: params}))

    def face_new_stranger(self, call):
        # The report is kept as sent; the answer is the new face's id.
        self.record_text(call)
        def bump(dev):
            dev["faceIds"] = dev.get("faceIds", 1000) + 1
            return dev["faceIds"]

        return self._update_device(call.dev_id, bump)

    def face_acquaintances(self, call):
        # No faces are enrolled here; a test scripts the list with "answer".
        return {"acquaintance": []}

    def log_report(self, call):
        call.text("type", maxlen=64)
        self._update_device(call.dev_id, lambda dev: dev.update({"logReports": dev.get("logReports", 0) + 1}))

    def storage_config_get(self, call):
        kind = call.text("type", maxlen=64)
        if self.storage is None:
            raise ApiError("REMOTE_API_RUN_UNKNOW_FAILED", "no object storage")
        return self.storage.config(call.dev_id, kind)

    def certificate_get(self, call):
        domain = call.text("domain", maxlen=255)
        cert = self.storage.certificate(domain) if self.storage is not None else None
        if cert is None:
            raise ApiError("PARAM_ILLEGAL", "no certificate for %s" % domain)
        return cert
