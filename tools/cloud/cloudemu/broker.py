"""The MQTT broker beside the emulator: Debian's mosquitto, on loopback only,
with a plain and a TLS listener and a password file holding the cloud's own
account and every activated device (user = devId, password from secKey).
"""

import ctypes
import os
import pwd
import signal
import socket
import subprocess
import time

from . import codec

MOSQUITTO = "/usr/sbin/mosquitto"
MOSQUITTO_PASSWD = "/usr/bin/mosquitto_passwd"


def _die_with_parent():
    # Should the emulator itself be killed outright, the broker goes too
    # instead of holding its ports (PR_SET_PDEATHSIG).
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


def free_port():
    """A port the kernel picks; closed again so that the broker can take it."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, deadline_s=10.0, proc=None):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Broker:
    def __init__(self, state, ca, cert, key, mqtt_port, mqtts_port, log=print):
        self.state = state
        self.ca, self.cert, self.key = ca, cert, key
        self.mqtt_port = mqtt_port
        self.mqtts_port = mqtts_port
        self.log = log
        self.proc = None
        self.conf = state.path("mosquitto.conf")
        self.passwd = state.path("mosquitto.passwd")
        self.log_file = state.path("mosquitto.log")

    def _set_password(self, user, password):
        # mosquitto_passwd makes the salted hash; the broker's own tool keeps the
        # file format right for the broker version installed.
        subprocess.run([MOSQUITTO_PASSWD, "-b", self.passwd, user, password], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)

    def _delete_user(self, user):
        subprocess.run([MOSQUITTO_PASSWD, "-D", self.passwd, user], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def write_passwords(self):
        """Rewrites the password file from the state: the cloud's account and
        every active device."""
        os.close(os.open(self.passwd, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
        acct = self.state.cloud_account()
        self._set_password(acct["user"], acct["password"])
        for dev_id, dev in self.state.read("devices").items():
            if dev.get("active") and dev.get("secKey"):
                self._set_password(dev_id, codec.mqtt_password(dev["secKey"]))

    def write_config(self):
        lines = [
            "# Written by cloud_emu at start-up; loopback listeners only.",
            # Run as the emulator's user: when that is root, mosquitto would
            # otherwise drop to an account that cannot read the state directory.
            "user %s" % pwd.getpwuid(os.getuid()).pw_name,
            "per_listener_settings false",
            "allow_anonymous false",
            "password_file %s" % self.passwd,
            "persistence false",
            "log_dest file %s" % self.log_file,
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            "log_type subscribe",
            "connection_messages true",
            "log_timestamp true",
            "",
            "listener %d 127.0.0.1" % self.mqtt_port,
            "",
            "listener %d 127.0.0.1" % self.mqtts_port,
            "cafile %s" % self.ca,
            "certfile %s" % self.cert,
            "keyfile %s" % self.key,
            "require_certificate false",
            "",
        ]
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))

    def start(self):
        self.write_passwords()
        self.write_config()
        with open(self.log_file + ".stderr", "ab") as err:
            self.proc = subprocess.Popen([MOSQUITTO, "-c", self.conf], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, preexec_fn=_die_with_parent)
        if not (wait_port(self.mqtt_port, proc=self.proc) and wait_port(self.mqtts_port, proc=self.proc)):
            self.stop()
            raise RuntimeError("mosquitto did not open ports %d and %d (see %s)" %
                               (self.mqtt_port, self.mqtts_port, self.log_file))
        self.log("mosquitto pid %d on 127.0.0.1:%d (plain) and :%d (TLS)" %
                 (self.proc.pid, self.mqtt_port, self.mqtts_port))
        return self.proc.pid

    def _reload(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGHUP)

    def add_device(self, dev_id, sec_key):
        self._set_password(dev_id, codec.mqtt_password(sec_key))
        self._reload()
        self.log("broker account for %s set" % dev_id)

    def remove_device(self, dev_id):
        self._delete_user(dev_id)
        self._reload()
        self.log("broker account for %s removed" % dev_id)

    def stop(self):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=5)
        self.log("mosquitto pid %d stopped" % self.proc.pid)
        self.proc = None
