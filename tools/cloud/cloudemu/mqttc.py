"""The cloud's end of the MQTT channel (paho): frames, encrypts and publishes
commands to a device, and opens what the device publishes."""

import json
import secrets
import threading
import time

import paho.mqtt.client as mqtt

from . import codec

IN_TOPIC = "smart/device/in/%s"
OUT_TOPIC = "smart/device/out/%s"


class MqttError(RuntimeError):
    pass


def connect(state, name, timeout_s=10.0):
    """Connects to the emulator's broker (plain listener) as the cloud."""
    ports = state.read("ports")
    if not ports.get("mqtt"):
        raise MqttError("no broker port in %s: is cloud_emu serve running?" % state.path("ports"))
    acct = state.cloud_account()
    client = mqtt.Client(client_id="%s-%d-%s" % (name, threading.get_native_id(), secrets.token_hex(3)),
                         protocol=mqtt.MQTTv311, clean_session=True)
    client.username_pw_set(acct["user"], acct["password"])
    connected = threading.Event()
    result = {}

    def on_connect(_c, _u, _f, rc):
        result["rc"] = rc
        connected.set()
    client.on_connect = on_connect
    client.connect("127.0.0.1", int(ports["mqtt"]), keepalive=30)
    client.loop_start()
    if not connected.wait(timeout_s) or result.get("rc") != 0:
        client.loop_stop()
        raise MqttError("broker refused or did not answer the cloud's connection (rc %s)" % result.get("rc"))
    return client


def device_keys(state, dev_id):
    dev = state.device(dev_id)
    if not dev or not dev.get("localKey"):
        raise MqttError("device %s is not known or not activated" % dev_id)
    return dev


def command_plain(pv, protocol, data_text, t, seq, ack_id=None):
    plain = codec.frame_plain(pv, protocol, data_text, t, seq)
    if ack_id is not None:
        plain = plain[:-1] + ',"ackId":%s}' % json.dumps(ack_id)
    return plain


def command_frame(state, dev_id, protocol, data, ack_id=None):
    """A framed command for the device: (its plain text, the frame). A data
    text that is not JSON is refused here, before anything is sent."""
    dev = device_keys(state, dev_id)
    data_text = data if isinstance(data, str) else json.dumps(data, separators=(",", ":"))
    json.loads(data_text)
    pv = dev.get("pv", "2.2")
    seq = secrets.randbelow(1 << 16)
    plain = command_plain(pv, protocol, data_text, int(time.time()), seq, ack_id)
    return plain, codec.pack_plain(pv, plain, seq, dev["localKey"])


class Publisher:
    """One connection to the broker for many commands: a process started
    per command costs most of a second of processor time."""

    def __init__(self, state, timeout_s=10.0):
        self.state = state
        self.timeout_s = timeout_s
        self.client = connect(state, "cloud-cmd", timeout_s)

    def send_frame(self, dev_id, frame):
        info = self.client.publish(IN_TOPIC % dev_id, frame, qos=1)
        info.wait_for_publish(self.timeout_s)
        if not info.is_published():
            raise MqttError("broker did not take the command within %.0f s" % self.timeout_s)

    def publish(self, dev_id, protocol, data, ack_id=None):
        """Publishes one framed command on the device's input topic. Returns
        the frame's plain text."""
        plain, frame = command_frame(self.state, dev_id, protocol, data, ack_id)
        self.send_frame(dev_id, frame)
        return plain

    def close(self):
        self.client.disconnect()
        self.client.loop_stop()


def publish(state, dev_id, protocol, data, ack_id=None, timeout_s=10.0):
    """Publishes one framed command on the device's input topic over a
    connection of its own. Returns the frame's plain text."""
    plain, frame = command_frame(state, dev_id, protocol, data, ack_id)
    pub = Publisher(state, timeout_s)
    try:
        pub.send_frame(dev_id, frame)
    finally:
        pub.close()
    return plain


def decode(state, topic, payload, dev_id=None):
    """What a device published, opened: a dict for printing. The device is
    the last level of the topic unless given."""
    dev_id = dev_id or topic.rsplit("/", 1)[-1]
    out = {"topic": topic, "devId": dev_id, "bytes": len(payload)}
    if topic.startswith("log/"):
        # The online log topics carry plain texts (run state: a JSON text).
        out["log"] = payload.decode("utf-8", errors="replace")
        return out
    if payload[:1] == b"{":
        # Upgrade progress and custom publications travel unframed.
        try:
            out["plain"] = True
            out["message"] = json.loads(payload.decode())
        except (UnicodeDecodeError, ValueError, RecursionError):
            out["error"] = "unframed payload is not JSON"
        return out
    dev = state.device(dev_id)
    if not dev or not dev.get("localKey"):
        out["error"] = "device not known"
        return out
    try:
        msg, info = codec.open_message(payload, dev["localKey"])
        out.update(info)
        out["message"] = msg
    except codec.CodecError as exc:
        out["error"] = str(exc)
    return out


def watch(state, dev_id, emit, count=0, timeout_s=0.0, topic=None, ready=None):
    """Subscribes to the device's output topic and emits every decoded
    message. Stops after count messages or timeout_s (0: no limit)."""
    topic = topic or (OUT_TOPIC % dev_id)
    client = connect(state, "cloud-watch")
    done = threading.Event()
    seen = [0]
    subscribed = threading.Event()

    def on_message(_c, _u, m):
        out = decode(state, m.topic, m.payload, dev_id)
        out["qos"] = m.qos  # as delivered on the watch's QoS-1 subscription
        emit(out)
        seen[0] += 1
        if count and seen[0] >= count:
            done.set()

    def on_subscribe(*_args):
        subscribed.set()
    client.on_message = on_message
    client.on_subscribe = on_subscribe
    client.subscribe(topic, qos=1)
    try:
        if not subscribed.wait(10):
            raise MqttError("subscription to %s not acknowledged" % topic)
        if ready:
            ready()
        done.wait(timeout_s if timeout_s > 0 else None)
    finally:
        client.disconnect()
        client.loop_stop()
    return seen[0]
