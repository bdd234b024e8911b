#!/usr/bin/python3
"""Test relay server for the station's relay transports.

Written from the relay protocol's record tables, independently of the
device code:

- records: a 4-byte root header (type, length, big-endian), children of
  {type u16, length u16, value, zero padding to 4}; a signed record ends
  with child 8 holding HMAC-SHA-256 (key: the credential's first 16 bytes,
  zero-filled) of every byte before the digest;
- handshake (root 0xF400): children 1 kind, 2 IV, 3 sessionId, 4 username,
  7 AES-128-CBC JSON with PKCS#7 padding, 8 signature. Request (0) and ack
  (2) come from the device, response (1) and complete (3) from the server;
- heartbeat F5 00 00 00 each second once a client completed;
- data: TCP clients wrap payloads in 0xF600 records (child 7), UDP clients
  send raw datagrams. The two clients of one sessionId are paired and their
  data forwarded to each other. A TCP connection is a reliable path: what a
  completed TCP client sends before its peer has completed is kept (up to
  HOLD_LIMIT bytes; past that the client's connection is closed, nothing is
  lost silently) and handed to the peer once it completes. A completed TCP
  client is kept PEER_WAIT_S seconds without a peer (its peer never came,
  or went and did not come back); then its connection is closed, with a
  log line. A UDP client's datagrams before its peer completes are
  dropped, as a datagram path may.

Subcommands:
  serve     run the server on loopback (TCP and UDP, IPv4 and IPv6, free
            ports); prints one JSON line with the ports, then serves until
            killed. --session SID,USER,CREDENTIAL (repeatable; SID "*"
            takes any session id with that username and credential);
            --fault NAME.
            --loss/--duplicate/--reorder PCT impair the data forwarded
            between paired clients, each direction on its own, from a
            generator seeded by --seed and the direction: dropped, sent
            twice, or held back until the next datagram of that direction
            has gone (at most --hold-ms); --delay-ms adds a one-way delay
            to everything forwarded and to the server's own handshake
            answers and heartbeats. Between two TCP clients nothing is
            lost, doubled or reordered: a loss there is TCP's own
            retransmission, the data and all behind it arriving a
            retransmission time late, in order. Handshakes and heartbeats
            pass.
  encode-request / encode-ack / encode-response / encode-complete
            print one handshake record in hex, for byte-exact comparisons.
  decode    verify and decrypt a handshake record given in hex; prints JSON.
  selftest  checks of the codec; prints "selftest ok".
"""
import argparse
import asyncio
import collections
import hashlib
import random as pyrandom
import hmac
import json
import secrets
import socket
import string
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HANDSHAKE, HEARTBEAT, DATA = 0xF400, 0xF500, 0xF600
SIG = 8
REQUEST, RESPONSE, ACK, COMPLETE = 0, 1, 2, 3
HEARTBEAT_BYTES = b'\xf5\x00\x00\x00'
# Data a completed TCP client may send before its peer completes.
HOLD_LIMIT = 1 << 20
# How long a completed TCP client is kept without a peer.
PEER_WAIT_S = 60.0
# The least retransmission time of a TCP sender (Linux: 200 ms).
TCP_MIN_RTO_MS = 200

FAULTS = {
    'wrong-signature': 'the response carries a wrong signature',
    'status-400': 'the response has statuscode 400',
    'status-1000': 'the response has statuscode 1000',
    'status-1001': 'the response has statuscode 1001',
    'complete-403': 'the complete message has statuscode 403',
    'duplicate-response': 'every response is sent twice',
    'unsigned': 'handshake records without signature child',
    'bad-hmac': 'handshake records with a corrupted signature',
    'no-heartbeat': 'no heartbeats',
    'dribble': 'TCP bytes written one at a time',
    'oversize-root': 'after complete, a TCP record header with root length 5000',
    'short-udp': 'a 2-byte UDP datagram before each response',
    'other-port': 'UDP replies leave from another port',
    'close-in-stream': 'the TCP connection is closed after complete',
    'silent': 'requests are never answered',
}


class RecordError(Exception):
    pass


def log(*args):
    print('relay:', *args, file=sys.stderr, flush=True)


# ---- records ----

def pad4(n):
    return (4 - n % 4) % 4


def encode_record(rtype, children, key=None):
    body = b''.join(struct.pack('>HH', t, len(v)) + v + b'\0' * pad4(len(v)) for t, v in children)
    if key is None:
        return struct.pack('>HH', rtype, len(body)) + body
    head = struct.pack('>HH', rtype, len(body) + 4 + 32) + body + struct.pack('>HH', SIG, 32)
    return head + hmac.new(key, head, hashlib.sha256).digest()


def decode_record(buf, key=None):
    """(root type, [(type, value)], signed). With a key the signature is
    checked when present."""
    buf = bytes(buf)
    if len(buf) < 4:
        raise RecordError('short root header')
    rtype, length = struct.unpack_from('>HH', buf)
    if length + 4 != len(buf):
        raise RecordError('root length %d for %d bytes' % (length, len(buf)))
    off, children, signed = 4, [], False
    while off < len(buf):
        if len(buf) - off < 4:
            raise RecordError('child header past the end')
        t, n = struct.unpack_from('>HH', buf, off)
        if t == SIG:
            if n != 32 or len(buf) - off - 4 != 32:
                raise RecordError('bad signature child')
            if key is not None:
                mac = hmac.new(key, buf[:off + 4], hashlib.sha256).digest()
                if not hmac.compare_digest(mac, buf[off + 4:]):
                    raise RecordError('signature mismatch')
            signed = True
            break
        end = off + 4 + n + pad4(n)
        if end > len(buf):
            raise RecordError('child past the end')
        children.append((t, buf[off + 4:off + 4 + n]))
        off = end
    return rtype, children, signed


def child(children, t):
    for ct, v in reversed(children):
        if ct == t:
            return v
    return None


# ---- handshake bodies ----

def keys(credential):
    c = credential.encode()
    return c[:16].ljust(16, b'\0'), c


def aes(key, iv, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def pkcs7(data):
    n = 16 - len(data) % 16
    return data + bytes([n]) * n


def unpkcs7(data):
    if not data or len(data) % 16:
        raise RecordError('body length %d' % len(data))
    n = data[-1]
    if n == 0 or n > 16 or n >= len(data) or data[-n:] != bytes([n]) * n:
        raise RecordError('padding')
    return data[:-n]


def jtext(obj):
    return json.dumps(obj, separators=(',', ':'), ensure_ascii=False)


def sign_hex(credential, text):
    return hmac.new(credential.encode(), text.encode(), hashlib.sha256).hexdigest()


def encode_handshake(kind, iv, text, sid, user, credential, signed=True):
    tlv_key, _ = keys(credential)
    ct = aes(tlv_key, iv, pkcs7(text.encode()), True)
    children = [(1, struct.pack('>H', kind)), (2, iv), (3, sid.encode()), (4, user.encode()), (7, ct)]
    return encode_record(HANDSHAKE, children, tlv_key if signed else None)


def peek_ids(buf):
    """Session id and username of a handshake record, before its key is known."""
    rtype, children, _ = decode_record(buf)
    if rtype != HANDSHAKE:
        raise RecordError('not a handshake record')
    sid, user = child(children, 3), child(children, 4)
    if sid is None or user is None:
        raise RecordError('no session id or username')
    return sid.decode(), user.decode()


def decode_handshake(buf, credential):
    tlv_key, _ = keys(credential)
    rtype, children, signed = decode_record(buf, tlv_key)
    if rtype != HANDSHAKE or not signed:
        raise RecordError('unsigned or not a handshake record')
    kind, iv, body = child(children, 1), child(children, 2), child(children, 7)
    if kind is None or len(kind) != 2 or iv is None or len(iv) != 16 or body is None:
        raise RecordError('missing children')
    text = unpkcs7(aes(tlv_key, iv, body, False)).decode()
    return struct.unpack('>H', kind)[0], json.loads(text), text


def dev_uid(client_type, local_id, remote_id):
    return (remote_id, local_id) if client_type == 1 else (local_id, remote_id)


def request_text(client_type, local_id, remote_id, random):
    dev, uid = dev_uid(client_type, local_id, remote_id)
    return jtext({'clientType': client_type, 'method': 'request', 'devId': dev, 'uId': uid,
                  'authorization': 'random=' + random})


def ack_text(client_type, local_id, remote_id, signature):
    dev, uid = dev_uid(client_type, local_id, remote_id)
    return jtext({'clientType': client_type, 'method': 'ack', 'devId': dev, 'uId': uid, 'statuscode': 200,
                  'authorization': 'signature=' + signature})


def client_local_id(body):
    """The id the device signs with: devId when it answers, uId when it called."""
    return body.get('uId') if body.get('clientType') == 1 else body.get('devId')


def random_text(n=32):
    alphabet = string.ascii_letters + string.digits
    return ''.join(secrets.choice(alphabet) for _ in range(n))


# ---- server ----

class Client:
    def __init__(self, server, kind, send, close=None):
        self.server, self.kind, self.send_raw, self.close = server, kind, send, close
        self.sid = self.user = self.cred = None
        self.response = None        # (body text) of the first response
        self.request = None         # (sid, user, local id, random) it answers
        self.client_type = None     # 1 the caller's side of the session, 0 the callee's
        self.expect_ack = None
        self.complete = False
        self.hb_task = None
        self.peer_task = None       # closes a TCP client alone for too long
        self.held = []              # data kept for a peer not yet complete
        self.held_bytes = 0

    def send_record(self, rec):
        self.send_raw(rec)

    def send_data(self, payload):
        if self.kind == 'tcp':
            self.send_raw(encode_record(DATA, [(7, payload)]))
        else:
            self.send_raw(payload)


class Impairment:
    """Loss, duplication and reordering of one direction's datagrams,
    decided by a generator of its own: the same seed and direction give
    the same decisions for the same sequence of datagrams."""

    def __init__(self, loss, duplicate, reorder, seed, direction, hold_ms, delay_ms=0):
        self.loss, self.duplicate, self.reorder = loss / 100.0, duplicate / 100.0, reorder / 100.0
        self.rng = pyrandom.Random('%d/%s' % (seed, direction))
        self.hold_ms = hold_ms
        self.delay_ms = delay_ms
        self.held = None            # (payload, timer) held back for reordering
        self.stream_due = 0.0       # loop time the last in-order payload goes
        self.stream = collections.deque()  # (due, payload, send), in order
        self.stream_timer = None
        self.counts = {'in': 0, 'lost': 0, 'duplicated': 0, 'reordered': 0, 'late': 0}

    def pass_on_stream(self, payload, send):
        """Between two TCP clients: every payload arrives, in order, after
        the delay; one the generator loses arrives a retransmission time
        later, and everything behind it waits for it."""
        self.counts['in'] += 1
        lost = self.rng.random() < self.loss
        loop = asyncio.get_running_loop()
        due = loop.time() + self.delay_ms / 1000.0
        if lost:
            self.counts['late'] += 1
            due += (TCP_MIN_RTO_MS + 2 * self.delay_ms) / 1000.0
        self.stream_due = max(self.stream_due, due)
        self.stream.append((self.stream_due, payload, send))
        if self.stream_timer is None:
            self.stream_timer = loop.call_at(self.stream_due, self.drain_stream)

    def drain_stream(self):
        loop = asyncio.get_running_loop()
        self.stream_timer = None
        while self.stream and self.stream[0][0] <= loop.time():
            _, payload, send = self.stream.popleft()
            send(payload)
        if self.stream:
            self.stream_timer = loop.call_at(self.stream[0][0], self.drain_stream)

    def delayed(self, send):
        if self.delay_ms <= 0:
            return send
        return lambda payload: asyncio.get_running_loop().call_later(self.delay_ms / 1000.0, send, payload)

    def flush(self, send):
        if self.held is not None:
            payload, timer = self.held
            self.held = None
            timer.cancel()
            send(payload)

    def pass_on(self, payload, send):
        """Sends payload (or not) through send, as this direction decides."""
        send = self.delayed(send)
        self.counts['in'] += 1
        lost = self.rng.random() < self.loss
        twice = self.rng.random() < self.duplicate
        late = self.rng.random() < self.reorder
        if lost:
            self.counts['lost'] += 1
            return
        if late and self.held is None:
            # Goes after the next datagram of this direction, or when the
            # hold ends, whichever comes first.
            self.counts['reordered'] += 1
            timer = asyncio.get_running_loop().call_later(self.hold_ms / 1000.0, self.flush, send)
            self.held = (payload, timer)
            return
        send(payload)
        if twice:
            self.counts['duplicated'] += 1
            send(payload)
        self.flush(send)


class RelayServer:
    def __init__(self, sessions, faults, impair=None, peer_wait_s=PEER_WAIT_S):
        self.sessions = sessions    # (sid, user) -> credential
        self.faults = set(faults)
        self.peer_wait_s = peer_wait_s
        self.clients = []
        # (loss, duplicate, reorder, seed, hold_ms, delay_ms) or None: no
        # impairment.
        self.impair = impair
        self.directions = {}        # (sid, local id) -> Impairment

    def fault(self, name):
        return name in self.faults

    def answer(self, client, rec):
        """Sends the server's own records (handshake answers, heartbeats)
        after the same one-way delay as forwarded data: a distant relay is
        slow in everything."""
        delay_ms = self.impair[5] if self.impair else 0
        if delay_ms > 0:
            asyncio.get_running_loop().call_later(delay_ms / 1000.0, client.send_record, rec)
        else:
            client.send_record(rec)

    def seal(self, client, kind, text):
        iv = secrets.token_bytes(16)
        rec = encode_handshake(kind, iv, text, client.sid, client.user, client.cred,
                               signed=not self.fault('unsigned'))
        if self.fault('bad-hmac'):
            rec = rec[:-1] + bytes([rec[-1] ^ 1])
        return rec

    def on_handshake(self, client, rec):
        try:
            sid, user = peek_ids(rec)
            cred = self.sessions.get((sid, user), self.sessions.get(('*', user)))
            if cred is None:
                log('unknown session', sid, user)
                return
            kind, body, text = decode_handshake(rec, cred)
        except (RecordError, ValueError, UnicodeDecodeError) as e:
            log('bad handshake record:', e)
            return
        client.sid, client.user, client.cred = sid, user, cred
        log(client.kind, 'handshake', kind, text)
        if kind == REQUEST:
            self.on_request(client, body)
        elif kind == ACK:
            self.on_ack(client, body)

    def on_request(self, client, body):
        if self.fault('silent'):
            return
        random = str(body.get('authorization', '')).split('random=', 1)[-1]
        local_id = client_local_id(body) or ''
        request = (client.sid, client.user, local_id, random)
        client.client_type = body.get('clientType')
        if client.response is not None and client.request != request:
            # A new handshake from an address an ended session used (the
            # system hands its port out again): answered as the new one,
            # not with the cached response to the old one.
            log(client.kind, 'new handshake on a used address', client.sid)
            self.restart(client)
        client.request = request
        if client.response is None:
            sig = sign_hex(client.cred, '%s:%s:%s:%s' % (client.user, client.sid, local_id, random))
            srv_random = random_text()
            client.expect_ack = sign_hex(client.cred, '%s:%s:%s:%s:%s' % (client.user, client.sid, local_id,
                                                                         sig, srv_random))
            if self.fault('wrong-signature'):
                sig = sig[:-1] + ('0' if sig[-1] != '0' else '1')
            status = 200
            for code in (400, 1000, 1001):
                if self.fault('status-%d' % code):
                    status = code
            client.response = jtext({'statuscode': status,
                                     'authorization': 'signature=%s,random=%s' % (sig, srv_random)})
        if self.fault('short-udp') and client.kind == 'udp':
            client.send_raw(b'\xf4\x00')
        for _ in range(2 if self.fault('duplicate-response') else 1):
            self.answer(client, self.seal(client, RESPONSE, client.response))

    def on_ack(self, client, body):
        if client.expect_ack is None:
            return
        auth = str(body.get('authorization', ''))
        got = auth.split('signature=', 1)[-1]
        ok = hmac.compare_digest(got.encode(), client.expect_ack.encode())
        status = 200 if ok and not self.fault('complete-403') else 403
        if not ok:
            log('ack signature mismatch')
        self.answer(client, self.seal(client, COMPLETE, jtext({'method': 'complete', 'statuscode': status})))
        if status != 200 or client.complete:
            return
        client.complete = True
        log(client.kind, 'complete', client.sid)
        self.hand_over_held(client)
        if not self.fault('no-heartbeat'):
            client.hb_task = asyncio.ensure_future(self.heartbeats(client))
        if client.kind == 'tcp' and client.close:
            client.peer_task = asyncio.ensure_future(self.watch_peer(client))
        if client.kind == 'tcp' and self.fault('oversize-root'):
            # A moment later, so that the device is streaming when it comes.
            asyncio.get_running_loop().call_later(
                0.2, client.send_raw, struct.pack('>HH', DATA, 5000) + b'\0' * 64)
        if client.kind == 'tcp' and self.fault('close-in-stream') and client.close:
            asyncio.get_running_loop().call_later(0.2, client.close)

    async def watch_peer(self, client):
        """A completed TCP client is closed once it has been without a peer
        for peer_wait_s: its peer never completed, or went and no other
        came. What it held for the peer goes with it."""
        loop = asyncio.get_running_loop()
        # When it was first seen without a peer (None: it has one): it is
        # kept at least the whole wait, at most a step longer.
        alone_since = loop.time() if self.peer(client) is None else None
        step = min(1.0, self.peer_wait_s / 4)
        while client.complete:
            await asyncio.sleep(step)
            if self.peer(client) is not None:
                alone_since = None
            elif alone_since is None:
                alone_since = loop.time()
            elif loop.time() - alone_since >= self.peer_wait_s:
                log('tcp client of', client.sid, 'had no peer for', self.peer_wait_s, 's: closed')
                client.held, client.held_bytes = [], 0
                client.peer_task = None
                client.close()
                return

    async def heartbeats(self, client):
        while True:
            await asyncio.sleep(1.0)
            self.answer(client, HEARTBEAT_BYTES)

    def peer(self, client):
        """The newest completed client on the other side of the session:
        a caller's data goes to the callee and back, never to another
        caller of the same session."""
        for other in reversed(self.clients):
            if other is not client and other.complete and other.sid == client.sid and \
                    (other.client_type is None or other.client_type != client.client_type):
                return other
        return None

    def forward(self, client, payload):
        if not client.complete:
            return
        other = self.peer(client)
        if other is not None:
            self.pass_to(client, other, payload)
        elif client.kind == 'tcp':
            # A reliable path: kept until the peer completes.
            if client.held_bytes + len(payload) > HOLD_LIMIT:
                log('tcp client of', client.sid, 'sent more than', HOLD_LIMIT, 'bytes with no peer: closed')
                client.held, client.held_bytes = [], 0
                if client.close:
                    client.close()
                return
            if not client.held:
                log('tcp data held for the peer of', client.sid)
            client.held.append(payload)
            client.held_bytes += len(payload)

    def pass_to(self, client, other, payload):
        if self.impair is None:
            other.send_data(payload)
        elif client.kind == 'tcp' and other.kind == 'tcp':
            self.impairment(client).pass_on_stream(payload, other.send_data)
        else:
            self.impairment(client).pass_on(payload, other.send_data)

    def hand_over_held(self, client):
        """A client that completes gets what its peer sent before."""
        for other in list(self.clients):
            if other is not client and other.sid == client.sid and other.held and self.peer(other) is client:
                held, other.held, other.held_bytes = other.held, [], 0
                log('tcp data handed over', client.sid, len(held), 'payloads')
                for payload in held:
                    self.pass_to(other, client, payload)

    def impairment(self, client):
        # A direction is named by its sender: the session and the id the
        # sender signed its handshake with.
        key = (client.sid, client.request[2] if client.request else '')
        imp = self.directions.get(key)
        if imp is None:
            loss, dup, reorder, seed, hold_ms, delay_ms = self.impair
            imp = Impairment(loss, dup, reorder, seed, '%s/%s' % key, hold_ms, delay_ms)
            self.directions[key] = imp
        if imp.counts['in'] % 200 == 199:
            log('impaired', key, imp.counts)
        return imp

    def restart(self, client):
        if client.hb_task:
            client.hb_task.cancel()
            client.hb_task = None
        if client.peer_task:
            client.peer_task.cancel()
            client.peer_task = None
        client.response = client.expect_ack = None
        client.complete = False
        # What it kept for the peer of the session it leaves is not handed on.
        client.held, client.held_bytes = [], 0

    def drop(self, client):
        self.restart(client)
        if client in self.clients:
            self.clients.remove(client)


class TcpSide:
    def __init__(self, server):
        self.server = server

    async def handle(self, reader, writer):
        sock = writer.get_extra_info('socket')
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        queue = asyncio.Queue()
        srv = self.server

        def send(data):
            queue.put_nowait(bytes(data))

        client = Client(srv, 'tcp', send, close=lambda: writer.close())
        srv.clients.append(client)
        pump = asyncio.ensure_future(self.writer_pump(writer, queue))
        try:
            while True:
                head = await reader.readexactly(4)
                rtype, length = struct.unpack('>HH', head)
                rec = head + await reader.readexactly(length)
                if rtype == HANDSHAKE:
                    srv.on_handshake(client, rec)
                elif rtype == HEARTBEAT:
                    pass
                elif rtype == DATA:
                    try:
                        _, children, _ = decode_record(rec)
                    except RecordError as e:
                        log('bad data record:', e)
                        continue
                    payload = child(children, 7)
                    if payload is not None:
                        srv.forward(client, payload)
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            srv.drop(client)
            pump.cancel()
            writer.close()

    async def writer_pump(self, writer, queue):
        dribble = self.server.fault('dribble')
        while True:
            data = await queue.get()
            if dribble:
                for i in range(len(data)):
                    writer.write(data[i:i + 1])
                    await writer.drain()
                    await asyncio.sleep(0.002)
            else:
                writer.write(data)
                await writer.drain()


class UdpSide(asyncio.DatagramProtocol):
    def __init__(self, server, other_port_side=None):
        self.server, self.by_addr, self.transport = server, {}, None
        self.reply = other_port_side

    def connection_made(self, transport):
        self.transport = transport

    def client_for(self, addr):
        c = self.by_addr.get(addr)
        if c is None:
            out = self.reply if self.reply is not None else self

            def send(data, addr=addr):
                out.transport.sendto(bytes(data), addr)

            c = Client(self.server, 'udp', send)
            self.by_addr[addr] = c
            self.server.clients.append(c)
        return c

    def datagram_received(self, data, addr):
        client = self.client_for(addr)
        if len(data) >= 4 and data[0] == 0xF4:
            self.server.on_handshake(client, data)
        elif len(data) >= 4 and data[0] == 0xF5:
            pass
        else:
            self.server.forward(client, data)


class Quiet(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.transport = transport


async def serve(args):
    sessions = {}
    for s in args.session:
        sid, user, cred = s.split(',', 2)
        sessions[(sid, user)] = cred
    impair = None
    if args.delay_ms < 0:
        raise SystemExit('--delay-ms takes a number of milliseconds from 0')
    if args.loss or args.duplicate or args.reorder or args.delay_ms:
        for name in ('loss', 'duplicate', 'reorder'):
            if not 0 <= getattr(args, name) <= 100:
                raise SystemExit('--%s takes a percentage from 0 to 100' % name)
        impair = (args.loss, args.duplicate, args.reorder, args.seed, args.hold_ms, args.delay_ms)
    srv = RelayServer(sessions, args.fault, impair)
    loop = asyncio.get_running_loop()
    ports = {}
    hosts = [('4', args.host4)] + ([] if args.no_ipv6 else [('6', args.host6)])
    keep = []
    for fam, host in hosts:
        tcp = await asyncio.start_server(TcpSide(srv).handle, host, 0)
        keep.append(tcp)
        ports['tcp' + fam] = tcp.sockets[0].getsockname()[1]
        other = None
        if srv.fault('other-port'):
            _, other = await loop.create_datagram_endpoint(Quiet, local_addr=(host, 0))
            keep.append(other)
        t, _ = await loop.create_datagram_endpoint(lambda o=other: UdpSide(srv, o), local_addr=(host, 0))
        keep.append(t)
        ports['udp' + fam] = t.get_extra_info('sockname')[1]
    print(json.dumps(ports), flush=True)
    log('serving', ports, 'faults', sorted(srv.faults))
    while True:
        await asyncio.sleep(3600)


# ---- command line ----

def cmd_encode(args):
    iv = bytes.fromhex(args.iv)
    if args.cmd == 'encode-request':
        kind, text = REQUEST, request_text(args.client_type, args.local_id, args.remote_id, args.random)
    elif args.cmd == 'encode-ack':
        sig = sign_hex(args.credential, '%s:%s:%s:%s:%s' % (args.username, args.session, args.local_id,
                                                            args.peer_signature, args.peer_random))
        kind, text = ACK, ack_text(args.client_type, args.local_id, args.remote_id, sig)
    elif args.cmd == 'encode-response':
        sig = sign_hex(args.credential, '%s:%s:%s:%s' % (args.username, args.session, args.local_id,
                                                         args.random))
        kind, text = RESPONSE, jtext({'statuscode': args.status,
                                      'authorization': 'signature=%s,random=%s' % (sig, args.server_random)})
    else:
        kind, text = COMPLETE, jtext({'method': 'complete', 'statuscode': args.status})
    print(encode_handshake(kind, iv, text, args.session, args.username, args.credential).hex())


def cmd_decode(args):
    try:
        kind, body, text = decode_handshake(bytes.fromhex(args.hex), args.credential)
    except (RecordError, ValueError) as e:
        print(json.dumps({'error': str(e)}))
        return 1
    print(json.dumps({'kind': kind, 'text': text, 'body': body}))
    return 0


def selftest():
    # Children of 2, 16, 7, 5 and 48 bytes with a signature: root length 140.
    rec = encode_record(HANDSHAKE, [(1, b'\0\1'), (2, b'\2' * 16), (3, b'abcdefg'), (4, b'hijkl'),
                                    (7, b'\7' * 48)], b'k' * 16)
    assert len(rec) == 144 and struct.unpack('>H', rec[2:4])[0] == 140
    assert decode_record(rec, b'k' * 16)[2]
    for i in range(len(rec) - 32):
        bad = bytearray(rec)
        bad[i] ^= 1
        try:
            signed = decode_record(bad, b'k' * 16)[2]
        except RecordError:
            signed = False
        assert not signed, 'flip at %d passed' % i
    cred = 'credential-0123456789'
    text = request_text(1, 'dev', 'phone', 'R' * 32)
    kind, body, back = decode_handshake(encode_handshake(REQUEST, b'\1' * 16, text, 's', 'u', cred), cred)
    assert kind == REQUEST and back == text and client_local_id(body) == 'dev'
    assert len(encode_record(HANDSHAKE, [(7, aes(b'k' * 16, b'\0' * 16, pkcs7(b'x' * 16), True))])) == 4 + 4 + 32
    asyncio.run(impairment_selftest())
    print('selftest ok')


async def impairment_selftest():
    def run(loss, dup, reorder, seed, direction, n=4000):
        out = []
        imp = Impairment(loss, dup, reorder, seed, direction, 1000)
        for i in range(n):
            imp.pass_on(i, out.append)
        imp.flush(out.append)
        return out, imp.counts
    # The same seed and direction decide the same; another direction or
    # seed decides otherwise.
    a, counts = run(30, 5, 5, 7, 'up')
    assert run(30, 5, 5, 7, 'up')[0] == a
    assert run(30, 5, 5, 7, 'down')[0] != a and run(30, 5, 5, 8, 'up')[0] != a
    # About the share asked for, each kind.
    assert 0.27 < counts['lost'] / 4000 < 0.33, counts
    assert 0.03 < counts['duplicated'] / 4000 < 0.07 and 0.02 < counts['reordered'] / 4000 < 0.07, counts
    assert len(a) == 4000 - counts['lost'] + counts['duplicated']
    assert len(set(a)) == 4000 - counts['lost']
    assert any(x > y for x, y in zip(a, a[1:])), 'nothing reordered'
    # A datagram held back goes out once its hold ends, even with no other.
    out = []
    imp = Impairment(0, 0, 100, 1, 'x', 20)
    imp.pass_on('only', out.append)
    assert out == []
    await asyncio.sleep(0.1)
    assert out == ['only']
    # Without impairment every datagram goes once, in order.
    assert run(0, 0, 0, 1, 'x', 100)[0] == list(range(100))
    # Delayed: nothing before the delay, everything after it.
    out = []
    imp = Impairment(0, 0, 0, 1, 'x', 20, delay_ms=60)
    imp.pass_on('late', out.append)
    await asyncio.sleep(0.02)
    assert out == []
    await asyncio.sleep(0.2)
    assert out == ['late']
    # Between TCP clients every payload arrives once, in order, however
    # lossy the generator: the lost ones late, the rest behind them.
    out = []
    imp = Impairment(30, 10, 10, 3, 'tcp', 20, delay_ms=5)
    for i in range(300):
        imp.pass_on_stream(i, out.append)
    assert len(out) < 300
    for _ in range(100):
        if len(out) == 300:
            break
        await asyncio.sleep(0.05)
    assert out == list(range(300)), out[:20]
    assert imp.counts['late'] > 50, imp.counts
    # A slow relay is slow in its own answers and heartbeats too.
    out = []
    srv = RelayServer({}, [], (0, 0, 0, 1, 50, 60))
    srv.answer(Client(srv, 'tcp', out.append), HEARTBEAT_BYTES)
    await asyncio.sleep(0.02)
    assert out == []
    await asyncio.sleep(0.2)
    assert out == [HEARTBEAT_BYTES]
    relay_hold_selftest()
    await peer_wait_selftest()


async def peer_wait_selftest():
    """Over real TCP connections, as the two sides of a session act: a
    completed client whose peer never comes is closed once the wait is
    over, with its log line; a paired one is kept past the wait, and
    closed a wait after its peer has gone."""
    import contextlib
    import io
    wait = 0.5
    cred = 'credential-1'
    srv = RelayServer({('s', 'u'): cred}, [], peer_wait_s=wait)
    server = await asyncio.start_server(TcpSide(srv).handle, '127.0.0.1', 0)
    port = server.sockets[0].getsockname()[1]
    loop = asyncio.get_running_loop()

    async def read_record(reader, timeout=10):
        """The next record other than a heartbeat; None at the end of the stream."""
        while True:
            try:
                head = await asyncio.wait_for(reader.readexactly(4), timeout)
            except asyncio.IncompleteReadError:
                return None
            rtype, length = struct.unpack('>HH', head)
            rec = head + await asyncio.wait_for(reader.readexactly(length), timeout)
            if rtype != HEARTBEAT:
                return rec

    async def completed(client_type, local_id, remote_id):
        reader, writer = await asyncio.open_connection('127.0.0.1', port)
        random = random_text()
        writer.write(encode_handshake(REQUEST, secrets.token_bytes(16),
                                      request_text(client_type, local_id, remote_id, random), 's', 'u', cred))
        kind, body, _ = decode_handshake(await read_record(reader), cred)
        assert kind == RESPONSE and body['statuscode'] == 200, body
        auth = dict(part.split('=', 1) for part in body['authorization'].split(','))
        sig = sign_hex(cred, 'u:s:%s:%s:%s' % (local_id, auth['signature'], auth['random']))
        # The relay's wait starts with its completion, after the ack.
        acked = loop.time()
        writer.write(encode_handshake(ACK, secrets.token_bytes(16),
                                      ack_text(client_type, local_id, remote_id, sig), 's', 'u', cred))
        kind, body, _ = decode_handshake(await read_record(reader), cred)
        assert kind == COMPLETE and body['statuscode'] == 200, body
        return reader, writer, acked

    async def closed_after(reader, start):
        """Seconds from start until the relay ends the stream, records
        before the end passed over; None when it is still open 10 waits
        and 5 s on."""
        async def end():
            while await read_record(reader) is not None:
                pass
        try:
            await asyncio.wait_for(end(), start + 10 * wait + 5 - loop.time())
        except asyncio.TimeoutError:
            return None
        return loop.time() - start

    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        # The peer never comes: the phone's login is kept, then dropped
        # with the connection once the wait is over.
        reader, writer, start = await completed(1, 'phone', 'dev')
        writer.write(encode_record(DATA, [(7, b'login')]))
        took = await closed_after(reader, start)
        assert took is not None and took >= wait, took
        assert 'tcp client of s had no peer for %s s: closed' % wait in err.getvalue(), err.getvalue()
        writer.close()
        # A pair is kept past the wait and carries data both ways; the phone
        # that stays after the station went is closed a wait later.
        phone_r, phone_w, _ = await completed(1, 'phone', 'dev')
        station_r, station_w, _ = await completed(0, 'dev', 'phone')
        await asyncio.sleep(3 * wait)
        phone_w.write(encode_record(DATA, [(7, b'cmd')]))
        assert await read_record(station_r) == encode_record(DATA, [(7, b'cmd')])
        station_w.write(encode_record(DATA, [(7, b'answer')]))
        assert await read_record(phone_r) == encode_record(DATA, [(7, b'answer')])
        station_w.close()
        start = loop.time()
        took = await closed_after(phone_r, start)
        assert took is not None and took >= wait, took
        phone_w.close()
    server.close()
    await server.wait_closed()


def relay_hold_selftest():
    """What a completed TCP client sends before its peer completes reaches
    the peer when it does, in order; a UDP client's datagrams then are
    dropped; past the bound the TCP client is closed."""
    srv = RelayServer({}, [])

    def client(kind, sid, client_type=None):
        out, closed = [], []
        c = Client(srv, kind, out.append, close=lambda: closed.append(True))
        c.sid, c.complete, c.client_type = sid, True, client_type
        srv.clients.append(c)
        return c, out, closed

    # Two callers of one session (an app that calls again while its first
    # connection is still open): a caller's data never reaches the other
    # caller, held or not; the callee gets both.
    first, to_first, _ = client('tcp', 's4', 1)
    srv.forward(first, b'first login')
    second, to_second, _ = client('tcp', 's4', 1)
    srv.hand_over_held(second)
    srv.forward(second, b'second login')
    assert to_first == [] and to_second == [], (to_first, to_second)
    callee, to_callee, _ = client('tcp', 's4', 0)
    srv.hand_over_held(callee)
    assert encode_record(DATA, [(7, b'first login')]) in to_callee, to_callee
    assert encode_record(DATA, [(7, b'second login')]) in to_callee, to_callee
    srv.forward(callee, b'answer')
    assert to_first == [] and to_second == [encode_record(DATA, [(7, b'answer')])], (to_first, to_second)
    # What a client held is gone with it: its connection closed, or a new
    # handshake on it began another session, before its peer completed.
    for end in (srv.drop, srv.restart):
        holder, _, _ = client('tcp', 's5', 1)
        srv.forward(holder, b'old')
        end(holder)
        late, to_late, _ = client('tcp', 's5', 0)
        srv.hand_over_held(late)
        holder.complete = True
        srv.hand_over_held(late)
        assert to_late == [] and not holder.held, (end, to_late)
        srv.drop(late)
        srv.drop(holder)
    phone, to_phone, _ = client('tcp', 's1')
    srv.forward(phone, b'login')
    srv.forward(phone, b'cmd')
    station, to_station, _ = client('tcp', 's1')
    assert to_station == []
    srv.hand_over_held(station)
    assert to_station == [encode_record(DATA, [(7, b'login')]), encode_record(DATA, [(7, b'cmd')])], to_station
    srv.forward(phone, b'next')
    srv.forward(station, b'answer')
    assert to_station[-1] == encode_record(DATA, [(7, b'next')]) and to_phone == [encode_record(DATA, [(7, b'answer')])]
    udp, _, _ = client('udp', 's2')
    srv.forward(udp, b'datagram')
    other, to_other, _ = client('udp', 's2')
    srv.hand_over_held(other)
    assert to_other == [] and not udp.held
    big, _, closed = client('tcp', 's3')
    for _ in range(HOLD_LIMIT // 1000):
        srv.forward(big, b'z' * 1000)
    assert not closed
    srv.forward(big, b'z' * 1000)
    assert closed and not big.held


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest='cmd', required=True)
    s = sub.add_parser('serve')
    s.add_argument('--session', action='append', default=[], help='SID,USER,CREDENTIAL')
    s.add_argument('--fault', action='append', default=[], choices=sorted(FAULTS))
    s.add_argument('--host4', default='127.0.0.1')
    s.add_argument('--host6', default='::1')
    s.add_argument('--no-ipv6', action='store_true')
    s.add_argument('--loss', type=float, default=0.0, help='percent of forwarded datagrams dropped')
    s.add_argument('--duplicate', type=float, default=0.0, help='percent of forwarded datagrams sent twice')
    s.add_argument('--reorder', type=float, default=0.0,
                   help='percent of forwarded datagrams held back behind the next one')
    s.add_argument('--seed', type=int, default=1, help='seed of the impairment decisions')
    s.add_argument('--hold-ms', type=int, default=50, help='longest hold of a datagram held back')
    s.add_argument('--delay-ms', type=int, default=0, help='one-way delay added to all forwarded data')
    for name in ('encode-request', 'encode-ack', 'encode-response', 'encode-complete'):
        e = sub.add_parser(name)
        e.add_argument('--credential', required=True)
        e.add_argument('--session', required=True)
        e.add_argument('--username', required=True)
        e.add_argument('--iv', required=True)
        e.add_argument('--client-type', type=int, default=1)
        e.add_argument('--local-id', default='')
        e.add_argument('--remote-id', default='')
        e.add_argument('--random', default='')
        e.add_argument('--server-random', default='')
        e.add_argument('--peer-signature', default='')
        e.add_argument('--peer-random', default='')
        e.add_argument('--status', type=int, default=200)
    d = sub.add_parser('decode')
    d.add_argument('--credential', required=True)
    d.add_argument('hex')
    sub.add_parser('selftest')
    args = p.parse_args()
    if args.cmd == 'serve':
        try:
            asyncio.run(serve(args))
        except KeyboardInterrupt:
            pass
        return 0
    if args.cmd.startswith('encode-'):
        cmd_encode(args)
        return 0
    if args.cmd == 'decode':
        return cmd_decode(args)
    selftest()
    return 0


if __name__ == '__main__':
    sys.exit(main())
