#!/usr/bin/env python3
"""A streaming gateway for tests: it accepts the station's TCP connection,
runs the mutual HMAC-SHA256 challenge, checks every frame the station sends
(header, lengths, signature, cipher and padding, body fields, order), keeps
the main stream's H.264, sends talk-back audio, and plays scripted faults.

Written from the link's frame tables only:
  header (28 bytes, big-endian u32): 1, type (0 video, 1 key frame, 3 audio,
    4 command), length of everything after the header, 16-byte IV
  command body: id, session char[32], AES-CBC(JSON), 32-byte signature
  video body:   stream type, seq, frame type, codec, width, height, fps,
                ts u64, pts u64, AES-CBC(data), signature
  audio body:   1, seq, bits, rate, codec, 0, ts u64, pts u64, AES-CBC(data),
                signature
  signature:    HMAC-SHA256(local key, frame up to the cipher || last cipher
                block)

The first line on standard output is "listening <port>". The result goes to
--report as JSON; the exit status is 0 when every check passed.
"""
import argparse
import hashlib
import hmac
import json
import os
import secrets
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HDR = 28
SIGN = 32
T_VIDEO, T_KEY, T_AUDIO, T_CMD = 0, 1, 3, 4
FIXED = {T_CMD: 36, T_VIDEO: 44, T_KEY: 44, T_AUDIO: 40}


class Fail(Exception):
    pass


def aes_enc(key, iv, data):
    pad = 16 - len(data) % 16
    data = data + bytes([pad]) * pad
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def aes_dec(key, iv, data):
    if not data or len(data) % 16:
        raise Fail('cipher not whole blocks: %d' % len(data))
    d = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    out = d.update(data) + d.finalize()
    pad = out[-1]
    if pad < 1 or pad > 16 or out[-pad:] != bytes([pad]) * pad:
        raise Fail('bad padding')
    return out[:-pad]


def hmac_hex(key, text):
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


class Gateway:
    def __init__(self, a):
        self.a = a
        self.local_key = a.local_key.encode()
        self.media_key = a.media_key.encode()
        assert len(self.media_key) == 16
        self.expect = json.loads(a.expect) if a.expect else {}
        self.report = {'connections': [], 'errors': [], 'frames': 0, 'by_type': {}, 'auth': False,
                       'gaps': 0, 'repeats': 0, 'ts_order_ok': True, 'events': []}
        self.h264 = open(a.h264, 'wb') if a.h264 else None
        self.conn = None
        self.buf = b''
        self.dev_random = None
        self.gw_sig = None
        self.gw_random = None
        self.last_seq = {}
        self.last_ts = {}
        self.newest_ts = 0

    # ---- plumbing -------------------------------------------------------

    def note(self, what):
        self.report['events'].append([round(time.monotonic(), 3), what])

    def error(self, what):
        self.report['errors'].append(what)

    def recv_exact(self, n, timeout):
        end = time.monotonic() + timeout
        while len(self.buf) < n:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            self.conn.settimeout(left)
            try:
                chunk = self.conn.recv(65536)
            except socket.timeout:
                raise TimeoutError()
            if not chunk:
                raise EOFError()
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self, timeout=5.0):
        hdr = self.recv_exact(HDR, timeout)
        version, ftype, length = struct.unpack('>III', hdr[:12])
        if version != 1:
            raise Fail('header word 0 is %d' % version)
        if ftype not in FIXED:
            raise Fail('unknown frame type %d' % ftype)
        if length > 16 * 1024 * 1024:
            raise Fail('absurd length %d' % length)
        body = self.recv_exact(length, timeout)
        return ftype, hdr + body

    def send(self, data):
        self.conn.sendall(data)

    # ---- frames ---------------------------------------------------------

    def open_frame(self, ftype, frame):
        """Checks length, signature, cipher and padding; the plain data."""
        fixed = FIXED[ftype]
        length = struct.unpack('>I', frame[8:12])[0]
        enc_len = length - fixed - SIGN
        if enc_len < 16 or enc_len % 16:
            raise Fail('type %d: length %d leaves %d cipher bytes' % (ftype, length, enc_len))
        start = HDR + fixed
        cipher = frame[start:start + enc_len]
        sig = frame[start + enc_len:]
        want = hmac.new(self.local_key, frame[:start] + cipher[-16:], hashlib.sha256).digest()
        if not hmac.compare_digest(want, sig):
            raise Fail('type %d: signature mismatch' % ftype)
        return aes_dec(self.media_key, frame[12:28], cipher)

    def seal(self, ftype, prefix, data, iv=None, bad_sign=False):
        iv = iv or secrets.token_hex(8).encode()
        cipher = aes_enc(self.media_key, iv, data)
        length = len(prefix) + len(cipher) + SIGN
        head = struct.pack('>III', 1, ftype, length) + iv
        sig = hmac.new(self.local_key, head + prefix + cipher[-16:], hashlib.sha256).digest()
        if bad_sign:
            sig = bytes([sig[0] ^ 1]) + sig[1:]
        return head + prefix + cipher + sig

    def command(self, cmd_id, obj, bad_sign=False, session=None):
        sid = (session if session is not None else self.a.session).encode()[:32].ljust(32, b'\0')
        text = obj if isinstance(obj, (bytes, str)) else json.dumps(obj)
        if isinstance(text, str):
            text = text.encode()
        return self.seal(T_CMD, struct.pack('>I', cmd_id) + sid, text, bad_sign=bad_sign)

    def empty_command(self, cmd_id):
        sid = self.a.session.encode()[:32].ljust(32, b'\0')
        return struct.pack('>III', 1, T_CMD, 36) + secrets.token_hex(8).encode() + struct.pack('>I', cmd_id) + sid

    def talk_frame(self, seq, data, bad_sign=False):
        prefix = struct.pack('>IIIIIIQQ', 1, seq, 16, 8000, 105, 0, int(time.time() * 1000), seq * 20000)
        return self.seal(T_AUDIO, prefix, data, bad_sign=bad_sign)

    def read_command(self, timeout=5.0):
        ftype, frame = self.read_frame(timeout)
        if ftype != T_CMD:
            raise Fail('expected a command, got type %d' % ftype)
        cmd_id = struct.unpack('>I', frame[28:32])[0]
        sid = frame[32:64]
        text = sid.rstrip(b'\0')
        if b'\0' in text or text.decode() != self.a.session:
            raise Fail('command %d: session field %r' % (cmd_id, sid))
        return cmd_id, json.loads(self.open_frame(T_CMD, frame))

    # ---- handshake ------------------------------------------------------

    def read_c0(self):
        cmd_id, js = self.read_command()
        if cmd_id != 0:
            raise Fail('first command is %d' % cmd_id)
        if js.get('devId') != self.a.dev_id:
            raise Fail('C0 devId %r' % js.get('devId'))
        auth = js.get('authorization', '')
        if not auth.startswith('random='):
            raise Fail('C0 authorization %r' % auth)
        self.dev_random = auth[len('random='):]
        if len(self.dev_random) != 32 or any(c not in '0123456789abcdef' for c in self.dev_random):
            raise Fail('device random %r' % self.dev_random)
        self.note('C0')

    def c1_text(self, variant=''):
        a = self.a
        self.gw_sig = hmac_hex(a.password, '%s:%s:%s:%s' % (a.username, a.session, a.dev_id, self.dev_random))
        self.gw_random = secrets.token_hex(16)
        if variant == 'bad_sig':
            self.gw_sig = hmac_hex(a.password + 'x', '%s:%s:%s:%s' % (a.username, a.session, a.dev_id,
                                                                     self.dev_random))
        if variant == 'no_comma':
            return 'signature=%s;random=%s' % (self.gw_sig, self.gw_random)
        return 'signature=%s,random=%s' % (self.gw_sig, self.gw_random)

    def send_c1(self, variant=''):
        self.send(self.command(1, {'authorization': self.c1_text(variant)}))
        self.note('C1' + (' ' + variant if variant else ''))

    def read_c2(self, timeout=5.0):
        cmd_id, js = self.read_command(timeout)
        if cmd_id != 2:
            raise Fail('expected C2, got %d' % cmd_id)
        a = self.a
        want = hmac_hex(a.password, '%s:%s:%s:%s:%s' % (a.username, a.session, a.dev_id, self.gw_sig,
                                                       self.gw_random))
        if js.get('devId') != a.dev_id or js.get('statuscode') != 200:
            raise Fail('C2 fields %r' % js)
        if js.get('authorization') != 'signature=' + want:
            raise Fail('C2 signature wrong')
        self.note('C2')

    def handshake(self, code=200):
        self.read_c0()
        self.send_c1()
        self.read_c2()
        self.send(self.command(3, {'statuscode': code}))
        self.note('C3 %d' % code)
        if code == 200:
            self.report['auth'] = True
            print('auth ok', flush=True)

    def expect_silence(self, seconds):
        """No frame in the time; True when the station stayed silent."""
        try:
            ftype, _ = self.read_frame(seconds)
            self.note('frame type %d while silence expected' % ftype)
            return False
        except TimeoutError:
            return True

    def expect_close(self, seconds):
        """The station closes the connection within the time."""
        end = time.monotonic() + seconds
        try:
            while time.monotonic() < end:
                self.read_frame(max(0.05, end - time.monotonic()))
        except EOFError:
            return True
        except (TimeoutError, Fail):
            return False
        return False

    # ---- media ----------------------------------------------------------

    def check_media(self, ftype, frame):
        plain = self.open_frame(ftype, frame)
        e = self.expect
        if ftype == T_AUDIO:
            st, seq, bits, rate, codec, zero, ts, pts = struct.unpack('>IIIIIIQQ', frame[28:68])
            if st != 1 or zero != 0:
                raise Fail('audio stream type %d, word at 48 %d' % (st, zero))
            want = e.get('audio')
            if want and [bits, rate, codec] != want:
                raise Fail('audio fields %r, expected %r' % ([bits, rate, codec], want))
        else:
            st, seq, ft, codec, w, h, fps, ts, pts = struct.unpack('>IIIIIIIQQ', frame[28:72])
            if st not in (2, 4, 8):
                raise Fail('video stream type %d' % st)
            if ft != ftype:
                raise Fail('frame type field %d in a type %d frame' % (ft, ftype))
            want = e.get(str(st))
            if want and [codec, w, h, fps] != want:
                raise Fail('stream %d fields %r, expected %r' % (st, [codec, w, h, fps], want))
            if st == 2 and self.h264:
                self.h264.write(plain)
        mask = e.get('mask')
        if mask is not None and not (mask & st):
            raise Fail('stream type %d outside mask %d' % (st, mask))
        last = self.last_seq.get(st)
        if last is not None:
            if seq <= last:
                self.report['repeats'] += 1
            elif seq != last + 1:
                self.report['gaps'] += 1
        self.last_seq[st] = seq
        if ts < self.last_ts.get(st, 0):
            self.report['ts_order_ok'] = False
        self.last_ts[st] = ts
        # Across types the station keeps roughly to timestamp order.
        if ts + self.a.ts_slack_ms < self.newest_ts:
            self.report['ts_order_ok'] = False
        self.newest_ts = max(self.newest_ts, ts)
        key = str(st)
        self.report['by_type'][key] = self.report['by_type'].get(key, 0) + 1
        self.report['frames'] += 1
        if ftype == T_KEY:
            self.report['key_frames'] = self.report.get('key_frames', 0) + 1
        self.report['max_size'] = max(self.report.get('max_size', 0), len(plain))
        return st

    def stream(self, count, timeout):
        end = time.monotonic() + timeout
        while self.report['frames'] < count and time.monotonic() < end:
            ftype, frame = self.read_frame(max(0.1, end - time.monotonic()))
            if ftype == T_CMD:
                raise Fail('command from the station while streaming')
            self.check_media(ftype, frame)
            if self.a.slow_ms:
                time.sleep(self.a.slow_ms / 1000.0)

    # ---- scripts --------------------------------------------------------

    def run_script(self, name):
        getattr(self, 's_' + name)()

    def s_stream(self):
        self.handshake()
        if self.a.mask is not None:
            self.send(self.command(5, {'streamType': self.a.mask}))
            self.note('C5 %d' % self.a.mask)
            self.expect['mask'] = self.a.mask
            # Frames already on their way under the old mask are let through.
            self.skip_until_mask(self.a.mask)
        self.stream(self.a.frames, self.a.timeout)
        if self.report['frames'] >= self.a.frames:
            print('%d frames verified, ts order %s' % (self.report['frames'],
                                                       'ok' if self.report['ts_order_ok'] else 'BAD'), flush=True)
        else:
            self.error('only %d of %d frames' % (self.report['frames'], self.a.frames))

    def skip_until_mask(self, mask):
        end = time.monotonic() + 5
        while time.monotonic() < end:
            ftype, frame = self.read_frame(5)
            st = struct.unpack('>I', frame[28:32])[0]
            if st & mask:
                self.check_media(ftype, frame)
                return

    def s_remask(self):
        """Mask 6, then 2 (sub off), then 6 again: the sub stream must start
        again at a key frame."""
        self.handshake()
        self.expect['mask'] = self.a.mask if self.a.mask is not None else 6
        self.stream(self.a.frames, self.a.timeout)
        self.send(self.command(5, {'streamType': 2}))
        self.note('C5 2')
        self.expect.pop('mask', None)
        self.drain(0.5)
        self.send(self.command(5, {'streamType': 6}))
        self.note('C5 6')
        first_sub = None
        end = time.monotonic() + self.a.timeout
        while first_sub is None and time.monotonic() < end:
            ftype, frame = self.read_frame(5)
            st = struct.unpack('>I', frame[28:32])[0]
            if st == 4:
                first_sub = ftype
        self.report['sub_restart_type'] = first_sub

    def drain(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.read_frame(max(0.05, end - time.monotonic()))
            except TimeoutError:
                return

    def s_talk(self):
        """Speaker on with a codec, then talk-back frames; one with a bad
        signature in between (dropped by the station)."""
        self.handshake()
        codec = {'codecType': 105, 'sample': 8000, 'dateBit': 16, 'channels': 1}
        self.send(self.command(6, {'sessionId': self.a.session, 'status': 1, 'audioCodec': codec}))
        self.note('C6 on')
        for i in range(self.a.talk):
            self.send(self.talk_frame(i + 1, bytes([i & 0xff]) * 160))
        self.send(self.talk_frame(999, b'\x55' * 160, bad_sign=True))
        self.drain(1.0)
        self.send(self.command(6, {'sessionId': self.a.session, 'status': 0}))
        self.note('C6 off')
        self.drain(1.0)

    def s_bad_c1_sig(self):
        self.read_c0()
        self.send_c1('bad_sig')
        self.report['c2_seen'] = not self.expect_silence(1.5)

    def s_c1_no_comma(self):
        self.read_c0()
        self.send_c1('no_comma')
        self.report['c2_seen'] = not self.expect_silence(1.5)

    def s_c3_before_c2(self):
        self.read_c0()
        self.send(self.command(3, {'statuscode': 200}))
        self.note('C3 early')
        self.report['media_seen'] = not self.expect_silence(1.5)

    def s_audio_before_streaming(self):
        self.read_c0()
        self.send(self.talk_frame(1, b'\x11' * 160))
        self.note('talk before auth')
        self.send_c1()
        self.read_c2()
        self.send(self.command(3, {'statuscode': 200}))
        self.report['auth'] = True
        self.drain(1.0)

    def s_c3_401(self):
        self.read_c0()
        self.send_c1()
        self.read_c2()
        self.send(self.command(3, {'statuscode': 401}))
        self.note('C3 401')
        self.report['closed'] = self.expect_close(3)

    def after_auth_then(self, data, label):
        self.handshake()
        self.send(data)
        self.note(label)
        self.report['closed'] = self.expect_close(3)

    def s_unknown_cmd(self):
        self.after_auth_then(self.command(9, {'x': 1}), 'cmd 9')

    def s_len_ffffffff(self):
        self.after_auth_then(struct.pack('>III', 1, T_CMD, 0xFFFFFFFF) + b'0' * 16, 'length 0xFFFFFFFF')

    def s_len_4173(self):
        self.after_auth_then(struct.pack('>III', 1, T_CMD, 4173) + b'0' * 16, 'length 4173')

    def s_len_unaligned(self):
        self.after_auth_then(struct.pack('>III', 1, T_CMD, 36 + 17 + 32) + b'0' * 16, 'length 85')

    def s_close_mid_frame(self):
        self.handshake()
        frame = self.command(6, {'sessionId': self.a.session, 'status': 1})
        self.send(frame[:len(frame) // 2])
        self.note('half a frame, closing')
        self.conn.shutdown(socket.SHUT_RDWR)

    def s_bad_cmd_sig(self):
        """A speaker command with a bad signature is dropped, the
        connection stays; an empty command 4 is accepted."""
        self.handshake()
        self.send(self.command(6, {'sessionId': self.a.session, 'status': 1}, bad_sign=True))
        self.send(self.empty_command(4))
        self.note('C6 bad signature, C4 empty')
        self.report['closed'] = self.expect_close(1.5)

    def s_short_json(self):
        """A JSON of at most 15 bytes encrypts to one block (length 84): the
        station takes it (command 4 is then ignored) and stays connected."""
        self.handshake()
        frame = self.command(4, '{}')
        assert struct.unpack('>I', frame[8:12])[0] == 84
        self.send(frame)
        self.note('short json')
        self.report['closed'] = self.expect_close(1.0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, default=0)
    p.add_argument('--local-key', required=True)
    p.add_argument('--media-key', required=True)
    p.add_argument('--username', required=True)
    p.add_argument('--password', required=True)
    p.add_argument('--session', required=True)
    p.add_argument('--dev-id', required=True)
    p.add_argument('--script', default='stream')
    p.add_argument('--connections', type=int, default=1, help='connections to serve with the script')
    p.add_argument('--frames', type=int, default=200)
    p.add_argument('--mask', type=int)
    p.add_argument('--talk', type=int, default=5)
    p.add_argument('--slow-ms', type=int, default=0, help='pause after each frame read')
    p.add_argument('--rcvbuf', type=int, default=0)
    p.add_argument('--ts-slack-ms', type=int, default=1000)
    p.add_argument('--expect', default='', help='JSON: {"2": [codec,w,h,fps], "audio": [bits,rate,codec]}')
    p.add_argument('--h264', default='')
    p.add_argument('--report', required=True)
    p.add_argument('--timeout', type=float, default=30.0)
    p.add_argument('--accept-timeout', type=float, default=20.0)
    a = p.parse_args()

    g = Gateway(a)
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if a.rcvbuf:
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, a.rcvbuf)
    ls.bind(('127.0.0.1', a.port))
    ls.listen(4)
    print('listening %d' % ls.getsockname()[1], flush=True)
    ok = True
    for _ in range(a.connections):
        ls.settimeout(a.accept_timeout)
        try:
            conn, _addr = ls.accept()
        except socket.timeout:
            g.note('no connection')
            break
        g.report['connections'].append(round(time.monotonic(), 3))
        g.conn, g.buf = conn, b''
        try:
            g.run_script(a.script)
        except (Fail, EOFError, TimeoutError, ValueError, OSError) as e:
            g.error('%s: %s' % (type(e).__name__, e))
            ok = False
        finally:
            try:
                conn.close()
            except OSError:
                pass
    if g.h264:
        g.h264.close()
    g.report['ok'] = ok and not g.report['errors']
    with open(a.report + '.tmp', 'w') as f:
        json.dump(g.report, f)
    os.replace(a.report + '.tmp', a.report)
    return 0 if g.report['ok'] else 1


if __name__ == '__main__':
    sys.exit(main())
