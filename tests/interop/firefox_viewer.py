#!/usr/bin/python3
"""Headless Firefox ESR (Debian's firefox-esr) opening a page as a person
does, driven over Firefox's own remote-control port (Marionette, no
WebDriver server) from inside the network namespace it runs in. Speaks
JSON lines on standard input and output:

  in:  {"open": URL}      load the page
       {"run": JS}        evaluate JS in the page's global scope (its
                          top-level names visible); JS's value is answered
       {"click": "#id"}   click the element, as a person's click
       "quit"
  out: {"ready": version} once the browser listens, or {"error": ...};
       then one line per request: {"value": V} or {"error": ...}

Firefox runs on its defaults in a fresh profile: the profile's prefs only
make it start without first-run pages, point its outside services
(updates, telemetry, plugin downloads, safe browsing, remote settings,
captive-portal and connectivity probes) to nothing, let a page play media
without a gesture and let the remote-control port take any free port. Its
H.264 decoder is a plugin fetched at run time: here it has none.

usage: firefox_viewer.py WORKDIR"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

FIREFOX = "/usr/bin/firefox-esr"
START_S = 60
SCRIPT_TIMEOUT_MS = 20000

# Only start-up quiet and automatic, outside services pointed to nothing,
# media allowed to play without a gesture, and the remote-control port on
# any free port without its own set of automation prefs. Nothing here
# touches WebRTC, ICE or mDNS.
PREFS = {
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.startup.page": 0,
    "startup.homepage_welcome_url": "",
    "startup.homepage_welcome_url.additional": "",
    "browser.aboutwelcome.enabled": False,
    "browser.newtabpage.enabled": False,
    "browser.sessionstore.resume_from_crash": False,
    "toolkit.startup.max_resumed_crashes": -1,
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.enabled": False,
    "toolkit.telemetry.unified": False,
    "toolkit.telemetry.server": "",
    "browser.ping-centre.telemetry": False,
    "app.update.auto": False,
    "app.update.url": "",
    "app.normandy.enabled": False,
    "app.normandy.api_url": "",
    "app.shield.optoutstudies.enabled": False,
    "extensions.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "extensions.systemAddon.update.url": "",
    "extensions.blocklist.enabled": False,
    "media.gmp-manager.url": "",
    "media.autoplay.default": 0,
    "media.autoplay.blocking_policy": 0,
    "services.settings.server": "",
    "browser.safebrowsing.malware.enabled": False,
    "browser.safebrowsing.phishing.enabled": False,
    "browser.safebrowsing.downloads.enabled": False,
    "browser.safebrowsing.provider.google4.updateURL": "",
    "browser.safebrowsing.provider.mozilla.updateURL": "",
    "network.captive-portal-service.enabled": False,
    "captivedetect.canonicalURL": "",
    "network.connectivity-service.enabled": False,
    "network.trr.mode": 5,
    "network.dns.disablePrefetch": True,
    "network.prefetch-next": False,
    "network.predictor.enabled": False,
    "browser.region.network.url": "",
    "browser.region.update.enabled": False,
    "browser.search.geoip.url": "",
    "geo.provider.network.url": "",
    "identity.fxaccounts.enabled": False,
    "browser.discovery.enabled": False,
    "browser.topsites.contile.enabled": False,
    "security.OCSP.enabled": 0,
    "marionette.port": 0,
    "remote.prefs.recommended": False,
}


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def profile_dir(workdir):
    profile = os.path.join(workdir, "firefox-profile")
    os.makedirs(profile, exist_ok=True)
    with open(os.path.join(profile, "user.js"), "w") as f:
        for name, value in PREFS.items():
            f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
    return profile


def end_session(sid):
    """Kills every process of the session sid: the browser's own processes
    and those it put in process groups of their own (its crash helper)."""
    for _ in range(10):
        left = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    # pid (comm) state ppid pgrp session ...: comm may hold spaces.
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if int(fields[3]) == sid and fields[0] != "Z":
                left.append(int(pid))
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        time.sleep(0.1)


class Marionette:
    """Firefox's remote-control protocol: "length:JSON" packets; a command
    is [0, id, name, params], its answer [1, id, error, result]."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.file = self.sock.makefile("rb")
        self.next_id = 0
        self.read()  # the greeting

    def read(self):
        size = b""
        while not size.endswith(b":"):
            c = self.file.read(1)
            if not c:
                raise ConnectionError("the browser closed its remote-control port")
            size += c
        return json.loads(self.file.read(int(size[:-1])))

    def call(self, name, params):
        self.next_id += 1
        data = json.dumps([0, self.next_id, name, params]).encode()
        self.sock.sendall(b"%d:" % len(data) + data)
        while True:
            msg = self.read()
            if msg[0] == 1 and msg[1] == self.next_id:
                if msg[2]:
                    raise RuntimeError("%s: %s" % (msg[2].get("error"), msg[2].get("message")))
                return msg[3]


def port_of(profile, browser):
    """The remote-control port Firefox writes into its profile once it
    listens; None when it ended or did not within START_S."""
    path = os.path.join(profile, "MarionetteActivePort")
    end = time.monotonic() + START_S
    while time.monotonic() < end and browser.poll() is None:
        try:
            with open(path) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            time.sleep(0.1)
    return None


def serve(m):
    """Carries out the runner's requests until "quit" or its end."""
    for line in sys.stdin:
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        if msg == "quit":
            return
        try:
            if "open" in msg:
                m.call("WebDriver:Navigate", {"url": msg["open"]})
                out({"value": msg["open"]})
            elif "run" in msg:
                # The page's own eval: its top-level let and const names are
                # in reach, which the remote-control sandbox does not see.
                got = m.call("WebDriver:ExecuteScript",
                             {"script": "return window.eval(arguments[0]);", "args": [msg["run"]]})
                out({"value": got.get("value")})
            elif "click" in msg:
                found = m.call("WebDriver:FindElement", {"using": "css selector", "value": msg["click"]})
                element = found.get("value", found)
                m.call("WebDriver:ElementClick", {"id": next(iter(element.values()))})
                out({"value": msg["click"]})
        except (RuntimeError, ConnectionError, OSError) as e:
            out({"error": str(e)})


def main(workdir):
    home = os.path.join(workdir, "firefox-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, MOZ_HEADLESS="1", MOZ_CRASHREPORTER_DISABLE="1")
    log = open(os.path.join(workdir, "firefox.log"), "w")
    profile = profile_dir(workdir)
    browser = subprocess.Popen([FIREFOX, "--headless", "--no-remote", "--marionette", "--profile", profile,
                                "about:blank"], env=env, stdin=subprocess.DEVNULL, stdout=log,
                               stderr=subprocess.STDOUT, start_new_session=True)

    def stop(*_):
        sys.exit(0)

    # Stopped by its runner: the browser is ended on the way out.
    signal.signal(signal.SIGTERM, stop)
    try:
        port = port_of(profile, browser)
        if port is None:
            out({"error": "firefox did not open its remote-control port (status %s)" % browser.poll()})
            return
        m = Marionette(port)
        caps = m.call("WebDriver:NewSession", {"capabilities": {}}).get("capabilities", {})
        m.call("WebDriver:SetTimeouts", {"script": SCRIPT_TIMEOUT_MS})
        out({"ready": caps.get("browserVersion", "")})
        serve(m)
    except (RuntimeError, ConnectionError, OSError) as e:
        out({"error": "firefox: %s" % e})
    finally:
        # The runner's SIGTERM often comes right after its "quit": it must
        # not cut this clean-up short. The browser goes first and at once:
        # the runner kills this viewer after a few seconds, and what the
        # viewer leaves running then stays running.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        end_session(browser.pid)
        browser.wait()


if __name__ == "__main__":
    main(sys.argv[1])
