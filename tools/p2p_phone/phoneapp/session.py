"""A P2P session with the station: the p2p_phone binary as the transport's
caller, its signalling carried through the cloud emulator (protocol 302:
`cloud_emu send DEV 302 TEXT` towards the station, the station's answers
read from its output topic by a watch and handed to p2p_phone)."""
import json
import os
import secrets
import subprocess
import tempfile
import threading
import time

from .cloud import Deadline, Failure, Sender, Watch, say, stop_process

PRO_RTC = 302
LOGIN_USER = "admin"
# Request ids of the phone's commands (any numbers: answers carry them back).
REQ_VERSION, REQ_VIDEO, REQ_AUDIO, REQ_VIDEO_STOP, REQ_AUDIO_STOP = 1, 21, 22, 23, 24
REQ_TALK, REQ_TALK_STOP = 31, 32
REQ_QUERY, REQ_PLAYBACK, REQ_PLAYBACK_STOP, REQ_DOWNLOAD = 41, 42, 43, 44
# Events p2p_phone makes itself (files written, sending done): they still
# come after the session ended; every other event comes from the station.
LOCAL_EVENTS = ("stats", "dl_open", "download", "talk")
SESSION_LOST = "session lost"


class SessionLost(Failure):
    """The session ended (the station closed it, its path went, or p2p_phone
    ended) while the phone waited for something from the station."""

    def __init__(self, waiting, ret=None):
        super().__init__(SESSION_LOST, waiting=waiting, **({} if ret is None else {"closed_ret": ret}))


def call_token(dev_id, stun_port, session_id=None, relays=None):
    """The token the phone's transport calls with: the session's names and
    keys, and the emulator's STUN responder as its ICE server; with relays
    ({"tcp"|"udp": (host, port, user, credential)}) the sides of the relay
    server named there instead, and no ICE server (the relay is the only
    path); the relay session is the call's session id. A "turn" entry
    there is the only ICE server: the phone's one candidate is then the
    address that TURN server relays for it."""
    sid = session_id or "pa-" + secrets.token_hex(6)
    token = {
        "session": {"uid": "phone-app", "devId": dev_id, "sessionId": sid,
                    "iceUfrag": secrets.token_hex(6), "icePassword": secrets.token_hex(12),
                    "aesKey": secrets.token_hex(16)},
    }
    relays = dict(relays or {})
    turn = relays.pop("turn", None)
    if turn:
        host, port, user, credential = turn
        token["ices"] = [{"urls": "turn:%s:%d" % (host, port), "username": user, "credential": credential}]
    elif not relays:
        token["ices"] = [{"urls": "stun:127.0.0.1:%d" % stun_port}]
    for kind, (host, port, user, credential) in sorted(relays.items()):
        token[kind + "Relay"] = {"urls": ["%s4:%s:%d" % (kind, host, port)], "domain": host, "sessionId": sid,
                                 "username": user, "credential": credential}
    return token


def signal_for(watched, local_id):
    """The station's signalling addressed to this phone from one decoded
    publication (the "data" of a protocol-302 message whose header names
    local_id), as the JSON text p2p_phone takes; None for anything else."""
    msg = watched.get("message") if isinstance(watched, dict) else None
    if not isinstance(msg, dict) or msg.get("protocol") != PRO_RTC:
        return None
    data = msg.get("data")
    header = data.get("header") if isinstance(data, dict) else None
    if not isinstance(header, dict) or header.get("to") != local_id:
        return None
    return json.dumps(data, separators=(",", ":"))


def phone_signal(line):
    """The signalling text p2p_phone wants sent to the station (an output
    line {"out":"mqtt","to":DEV,"text":T}), or None."""
    if not isinstance(line, dict) or line.get("out") != "mqtt" or not isinstance(line.get("text"), str):
        return None
    try:
        data = json.loads(line["text"])
    except ValueError:
        return None
    return data if isinstance(data, dict) else None


class Session:
    """p2p_phone calling the station; lines in, events out."""

    def __init__(self, cloud, binary, dev_id, dev, seconds, relays=None):
        self.cloud = cloud
        self.dev_id = dev_id
        self.dev = dev
        self.local_id = "pa-%d-%s" % (os.getpid(), secrets.token_hex(3))
        self.events = []
        self.cv = threading.Condition()
        self.eof = False
        self.outgoing = []
        self.watch = None
        self.proc = None
        self.err_file = tempfile.NamedTemporaryFile(prefix="p2p_phone-", suffix=".err", delete=False)
        ports = cloud.read("ports.json")
        if not relays and not ports.get("stun"):
            raise Failure("the emulator names no STUN responder (no \"stun\" in ports.json)")
        self.token = json.dumps(call_token(dev_id, int(ports.get("stun") or 0), relays=relays),
                                separators=(",", ":"))
        self.binary = binary
        self.seconds = seconds
        self.threads = []
        self.deadline = None
        self.sender = None

    # -------------------------------------------------------------- plumbing

    def start(self, deadline):
        self.deadline = deadline
        # The phone's transport gives the station its own time to answer
        # from the moment it dials: as a phone app's, the cloud connections
        # are up before it dials (on a busy machine a stand-in's start takes
        # seconds that would otherwise come out of that time).
        self.watch = Watch(self.cloud, self.dev_id, seconds=self.seconds)
        self.sender = Sender(self.cloud, self.dev_id)
        self.watch.wait_ready(deadline)
        self.sender.wait_ready(deadline)
        self.proc = subprocess.Popen(
            [self.binary, "--id", self.local_id, "--connect", self.dev_id, self.token, "--seconds",
             str(int(self.seconds) + 5)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err_file, text=True, bufsize=1)
        for fn in (self._read_phone, self._route_station, self._send_signals):
            t = threading.Thread(target=fn, daemon=True)
            t.start()
            self.threads.append(t)

    def _read_phone(self):
        for line in self.proc.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            sig = phone_signal(obj)
            with self.cv:
                if sig is not None:
                    self.outgoing.append(sig)
                else:
                    self.events.append(obj)
                self.cv.notify_all()
        with self.cv:
            self.eof = True
            self.cv.notify_all()

    def _send_signals(self):
        sender, self.sender = self.sender, None
        try:
            while True:
                with self.cv:
                    self.cv.wait_for(lambda: self.outgoing or self.eof)
                    if not self.outgoing:
                        return
                    data = self.outgoing.pop(0)
                try:
                    if sender is None:
                        sender = Sender(self.cloud, self.dev_id)
                    # The cloud takes a message in a moment; a sender started
                    # anew after a failure starts a process and a broker
                    # connection first, which a busy machine stretches far: a
                    # message may take as long as the session waits for its
                    # connection.
                    sender.send(PRO_RTC, data, timeout=max(20.0, self.deadline.left()))
                except Failure as exc:
                    say("signalling not sent: %s" % exc)
                    # a sender that failed may answer late: the next message gets a new one
                    if sender is not None:
                        sender.stop()
                    sender = None
        finally:
            if sender is not None:
                sender.stop()

    def _route_station(self):
        while True:
            msg = self.watch.q.get()
            if msg is None:
                return
            text = signal_for(msg, self.local_id)
            if text is not None:
                self.send(text)

    def send(self, line):
        try:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def mark(self):
        with self.cv:
            return len(self.events)

    def wait(self, pred, deadline, since=0, local=False, waiting="an answer"):
        """The first event from index `since` on for which pred holds, or
        None at the deadline. What comes from the station (local false)
        cannot come once the session ended: SessionLost at once; a local
        event is waited for until p2p_phone ended (then None)."""
        with self.cv:
            while True:
                for e in self.events[since:]:
                    if pred(e):
                        return e
                if not local:
                    gone = self._closed_event()
                    if gone is not None or self.eof:
                        raise SessionLost(waiting, None if gone is None else gone.get("ret"))
                if self.eof or deadline.over():
                    return None
                self.cv.wait(timeout=min(0.5, max(0.01, deadline.left())))

    def _closed_event(self):
        for e in self.events:
            if e.get("event") == "closed":
                return e
        return None

    def event(self, name, deadline, since=0):
        return self.wait(lambda e: e.get("event") == name, deadline, since, local=name in LOCAL_EVENTS,
                         waiting=name)

    def lost(self, waiting):
        """SessionLost when the session has ended."""
        with self.cv:
            gone = self._closed_event()
            if gone is not None or self.eof:
                raise SessionLost(waiting, None if gone is None else gone.get("ret"))

    def ask(self, line, deadline, req=None):
        """Sends a command and returns its answer (the answer whose request
        id is req, default the line's own) or None."""
        m = self.mark()
        if req is None:
            req = int(line.split()[1])
        self.send(line)
        return self.wait(lambda e: e.get("event") == "answer" and e.get("req") == req, deadline, m,
                         waiting="the answer to request %d" % req)

    def closed(self):
        with self.cv:
            return self.eof or any(e.get("event") == "closed" for e in self.events)

    def stderr_tail(self, n=1500):
        try:
            with open(self.err_file.name, errors="replace") as f:
                return f.read()[-n:]
        except OSError:
            return ""

    # ------------------------------------------------------------ the session

    def connect_and_login(self, deadline):
        """Calls the station and logs in; Failure with the reason."""
        say("calling %s over P2P (signalling through the emulator)" % self.dev_id)
        c = self.event("connect", deadline)
        if c is None or not c.get("handle", 0) > 0:
            raise Failure("no P2P session with %s: %s" % (
                self.dev_id, "time-out" if c is None else "the transport gave %s" % c.get("handle")),
                detail=self.stderr_tail(600))
        pw = self.dev.get("p2pPassword")
        lk = self.dev.get("localKey")
        if not pw or not lk:
            raise Failure("the device has no P2P password or local key in the emulator: is it online?")
        self.send("login %s %s %s" % (LOGIN_USER, pw, lk))
        # No answer to a login: a refused one closes the session, an
        # accepted one answers the next command.
        try:
            a = self.ask("cmd %d 10 0" % REQ_VERSION, Deadline(min(15.0, deadline.left())))
        except SessionLost as exc:
            exc.fields["waiting"] = "the login (the station did not take it)"
            raise
        if a is None:
            raise Failure("the station did not take the login (no answer)")
        say("logged in")

    def close(self):
        if self.proc is not None:
            self.send("quit")
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                stop_process(self.proc)
            stop_process(self.proc)
        if self.watch is not None:
            self.watch.stop()
        if self.sender is not None:  # started, never handed to the sending thread
            self.sender.stop()
        with self.cv:
            self.eof = True
            self.cv.notify_all()
        for t in self.threads:
            t.join(timeout=5)
        try:
            self.err_file.close()
            os.unlink(self.err_file.name)
        except OSError:
            pass


def open_session(cloud, args, deadline, seconds):
    """A logged-in session with the station of --dev."""
    dev_id, dev = cloud.pick_device(args.dev)
    if not cloud.server_running():
        raise Failure("the cloud emulator is not running")
    s = Session(cloud, args.p2p_phone, dev_id, dev, seconds, relays=getattr(args, "relays", None))
    try:
        s.start(deadline)
        s.connect_and_login(deadline)
    except BaseException:
        s.close()
        raise
    return s


def now_ms():
    return time.monotonic() * 1000.0
