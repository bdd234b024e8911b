"""The emulator's state directory: small JSON files, one per kind.

The server and the command-line tools share the directory, so every
read-modify-write holds an exclusive lock on ".lock" and every file is
replaced atomically.
"""

import contextlib
import fcntl
import json
import os
import secrets
import string

from . import schema as default_schema

FILES = {
    "identities": "identities.json",   # uuid -> auth_key (devices allowed to bootstrap)
    "tokens": "tokens.json",           # 8-character token -> {region, reg_key, issued, used_by}
    "devices": "devices.json",         # devId -> device record (keys, versions, reports)
    "answers": "answers.json",         # API name -> scripted answers
    "ports": "ports.json",             # ports of the running server and broker
    "cloud_mqtt": "cloud_mqtt.json",   # the cloud's own broker account
    "settings": "settings.json",       # time zone and other answers' values
    "firmware": "firmware.json",       # the firmware offer: file, version, digest, serving mode
    "storage": "storage.json",         # devId -> provider -> object-storage credentials
}
FIRMWARE_DIR = "fw"

ALNUM = string.ascii_lowercase + string.digits


def random_text(n, alphabet=ALNUM):
    return "".join(secrets.choice(alphabet) for _ in range(n))


class State:
    def __init__(self, path):
        self.dir = os.path.abspath(path)
        os.makedirs(self.dir, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, FILES.get(name, name))

    @contextlib.contextmanager
    def locked(self):
        fd = os.open(os.path.join(self.dir, ".lock"), os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            yield self
        finally:
            fcntl.flock(fd, fcntl.LOCK_UN)
            os.close(fd)

    def read(self, name, default=None):
        try:
            with open(self.path(name), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return {} if default is None else default
        except ValueError as exc:
            raise SystemExit("state file %s is not JSON: %s" % (self.path(name), exc))

    def write(self, name, value, private=False):
        target = self.path(name)
        tmp = target + ".tmp.%d" % os.getpid()
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600 if private else 0o644)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(value, f, indent=1, sort_keys=True)
            f.write("\n")
        os.replace(tmp, target)

    @contextlib.contextmanager
    def update(self, name, private=False):
        """Locked read-modify-write of one file: yields its dict."""
        with self.locked():
            value = self.read(name)
            yield value
            self.write(name, value, private=private)

    # ------------------------------------------------------------ helpers

    def add_identity(self, uuid, auth_key):
        if not uuid or not auth_key:
            raise ValueError("identity needs a uuid and an auth key")
        with self.update("identities", private=True) as ids:
            ids[uuid] = auth_key

    def issue_token(self, region="AY", now=0):
        """A new binding token: region (2) + token (8) + registration key (4)."""
        region = (region or "AY")[:2].upper()
        with self.update("tokens", private=True) as tokens:
            while True:
                token = random_text(8)
                if token not in tokens:
                    break
            reg_key = random_text(4)
            tokens[token] = {"region": region, "reg_key": reg_key, "issued": now, "used_by": None}
        return region + token + reg_key

    def schema(self):
        """The product schema (a list of DP descriptions) given at activation."""
        value = self.read("schema.json", default=[])
        if not value:
            value = default_schema.DEFAULT_SCHEMA
        return value

    def ensure_schema(self, path=None):
        if path:
            with open(path, encoding="utf-8") as f:
                value = json.load(f)
            if not isinstance(value, list):
                raise SystemExit("schema %s is not a JSON array" % path)
            self.write("schema.json", value)
        elif not os.path.exists(self.path("schema.json")):
            self.write("schema.json", default_schema.DEFAULT_SCHEMA)

    def device(self, dev_id):
        return self.read("devices").get(dev_id)

    def device_by_uuid(self, uuid):
        for dev_id, dev in self.read("devices").items():
            if dev.get("uuid") == uuid:
                return dev_id, dev
        return None, None

    def cloud_account(self):
        with self.update("cloud_mqtt", private=True) as acct:
            if not acct.get("user"):
                acct["user"] = "cloud-emu"
                acct["password"] = random_text(24)
            return dict(acct)
