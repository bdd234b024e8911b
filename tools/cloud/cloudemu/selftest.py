"""cloud_emu selftest: the codecs against openssl and known vectors, and one
activation through the API without a network, so that the emulator and the
device cannot both be wrong in the same way unnoticed."""

import base64
import json
import shutil
import subprocess
import tempfile

from . import api as api_mod
from . import codec
from .state import State

KEY = "0123456789abcdef"
T = 1700000000

# Frames computed independently with openssl enc and zlib for key KEY, time T,
# protocol 4, data {"dps":{"1":true}}, sequence 1234.
FRAME_22 = bytes.fromhex(
    "322e32" "4ca98dab" "000004d2" "00000001"
    "7ab3e01f8314d131c08fe99a6cab7be5" "80d8ec1cdb6e2ac831883039ed6f4dc3"
    "bbeb9aeb5a767f2b0b6464013a8bf940" "828d77d4ddb367eb968875b8e963d957")
FRAME_21 = (b"2.1b9c69747bf3b27b2erPgH4MU0THAj+mabKt75YDY7BzbbirIMYgwOe1vTcO765rrWnZ/KwtkZAE6i/lAL5fuSkT23Pvj7"
            b"CmnbrEKHjdyIuBhqSTFkc2cJ+oWPtQ=")


def openssl_enc(key, plain, decrypt=False):
    cmd = ["openssl", "enc", "-aes-128-ecb", "-nosalt", "-K", codec.key16(key).hex()]
    if decrypt:
        cmd.append("-d")
    return subprocess.run(cmd, input=plain, capture_output=True, check=True, timeout=30).stdout


def openssl_md5(text):
    out = subprocess.run(["openssl", "dgst", "-md5", "-r"], input=text.encode(), capture_output=True,
                         check=True, timeout=30).stdout.decode()
    return out.split()[0]


class Checks:
    def __init__(self, verbose):
        self.verbose = verbose
        self.failed = []
        self.count = 0

    def eq(self, name, got, want):
        self.count += 1
        if got != want:
            self.failed.append("%s: got %r, want %r" % (name, got, want))
        elif self.verbose:
            print("ok   %s" % name)

    def raises(self, name, fn):
        self.count += 1
        try:
            fn()
        except codec.CodecError:
            if self.verbose:
                print("ok   %s" % name)
            return
        self.failed.append("%s: no error" % name)


def check_ciphers(c):
    for n in (0, 1, 15, 16, 17, 31, 32, 33, 100):
        plain = bytes((i * 7 + 3) & 0x7F for i in range(n))
        mine = codec.aes_ecb_encrypt(KEY, plain)
        c.eq("aes-ecb %d bytes = openssl" % n, mine, openssl_enc(KEY, plain))
        c.eq("aes-ecb %d bytes opened by openssl" % n, openssl_enc(KEY, mine, decrypt=True), plain)
    # A key text shorter than 16 bytes is zero-padded; a longer one is cut.
    c.eq("short key padded", codec.aes_ecb_encrypt("abc", b"x"), openssl_enc("abc", b"x"))
    c.eq("long key cut", codec.aes_ecb_encrypt(KEY + "zz", b"x"), codec.aes_ecb_encrypt(KEY, b"x"))
    c.raises("ciphertext not a whole block", lambda: codec.aes_ecb_decrypt(KEY, b"\0" * 15))
    c.raises("bad padding", lambda: codec.aes_ecb_decrypt(KEY, codec.aes_ecb_encrypt(KEY, b"a" * 16)[:16]))


def check_signatures(c):
    params = {"a": "kova.device.config.get", "et": "1", "other": '{"token":"abcdefgh","region":"AY"}',
              "t": "1700000000", "uuid": "kova0123456789ab", "v": "4.1"}
    text = "".join("%s=%s||" % (k, params[k]) for k in ("a", "et", "other", "t", "uuid", "v")) + "authkey0123456789"
    c.eq("query signature = openssl md5", codec.query_sign(params, "authkey0123456789"), openssl_md5(text))
    query = codec.build_query(params, "authkey0123456789")
    c.eq("query order and sign", query.split("&sign=")[0],
         "a=kova.device.config.get&et=1&other={\"token\":\"abcdefgh\",\"region\":\"AY\"}&t=1700000000"
         "&uuid=kova0123456789ab&v=4.1")
    c.eq("query parse keeps + and %", codec.parse_query("a=x+y%20&b=1"), {"a": "x+y%20", "b": "1"})
    c.raises("query pair without =", lambda: codec.parse_query("a=1&b"))
    c.raises("query key twice", lambda: codec.parse_query("a=1&a=2"))
    c.eq("result signature = openssl md5", codec.result_sign("QUJD", 1700000000, KEY),
         openssl_md5("result=QUJD||t=1700000000||" + KEY))
    c.eq("mqtt password", codec.mqtt_password(KEY), "61035123906e58e0")
    c.eq("time appended", codec.add_time('{"type":4}', 7), '{"type":4,"t":7}')
    c.eq("time alone", codec.add_time(None, 7), '{"t":7}')
    body = codec.encode_body('{"t":7}', KEY)
    c.eq("body is upper-case hex of openssl's ciphertext", body, "data=" + openssl_enc(KEY, b'{"t":7}').hex().upper())
    c.eq("body opens", codec.decode_body(body, KEY), {"t": 7})
    ans = codec.encode_answer({"success": True, "t": 5, "result": {"x": 1}}, KEY, 5)
    c.eq("answer result opened by openssl",
         json.loads(openssl_enc(KEY, base64.b64decode(ans["result"]), decrypt=True)),
         {"success": True, "t": 5, "result": {"x": 1}})


def check_frames(c):
    c.eq("crc32 check value", codec.crc32(b"123456789"), 0xCBF43926)
    data = '{"dps":{"1":true}}'
    c.eq("2.2 frame vector", codec.pack_frame("2.2", 4, data, 1234, T, KEY), FRAME_22)
    c.eq("2.1 frame vector", codec.pack_frame("2.1", 4, data, 1234, T, KEY), FRAME_21)
    c.eq("2.2 frame opens", codec.parse_frame(FRAME_22, KEY)[0], '{"protocol":4,"t":%d,"data":%s}' % (T, data))
    c.eq("2.1 frame opens", codec.parse_frame(FRAME_21, KEY)[0],
         '{"protocol":4,"t":%d,"data":%s,"s":1234}' % (T, data))
    bad = bytearray(FRAME_22)
    bad[20] ^= 1
    c.raises("2.2 changed byte 20 fails the CRC", lambda: codec.parse_frame(bytes(bad), KEY))
    bad = bytearray(FRAME_21)
    bad[40] = ord("A") if bad[40] != ord("A") else ord("B")
    c.raises("2.1 changed Base64 fails the check", lambda: codec.parse_frame(bytes(bad), KEY))
    c.raises("14-byte frame", lambda: codec.parse_frame(FRAME_22[:14], KEY))
    c.raises("unknown version", lambda: codec.parse_frame(b"2.3" + FRAME_22[3:], KEY))
    # The plain message of exactly 32 bytes takes a whole block of padding.
    plain32 = codec.frame_plain("2.2", 5, "{}", 123, 0)
    c.eq("plain message of 32 bytes", len(plain32), 32)
    frame = codec.pack_plain("2.2", plain32, 1, KEY)
    c.eq("32-byte plain gives 15 + 48 bytes", len(frame), 63)


def check_api(c):
    tmp = tempfile.mkdtemp(prefix="cloud_emu_selftest.")
    try:
        state = State(tmp)
        state.add_identity("uuid-selftest-01", "authkeyselftest1")
        token = state.issue_token("EU", T)
        urls = {k: "x" for k in ("httpUrl", "httpsUrl", "httpsPSKUrl", "mqttsUrl", "mqttUrl", "mediaMqttUrl")}
        lines = []
        the_api = api_mod.Api(state, urls, strict=True, clock=lambda: T, log=lines.append)

        def call(name, v, key, body, uuid=None, dev_id=None, other=None, t=T):
            q = {"a": name, "et": "1", "t": str(t)}
            if v:
                q["v"] = v
            if uuid:
                q["uuid"] = uuid
            if dev_id:
                q["devId"] = dev_id
            if other:
                q["other"] = other
            return the_api.handle(codec.build_query(q, key), codec.encode_body(codec.add_time(body, t), key))

        auth = "authkeyselftest1"
        ans = codec.decode_answer(call("kova.device.config.get", "4.1", auth, None, uuid="uuid-selftest-01",
                                       other=json.dumps({"token": token[2:10], "region": "EU"})), auth)
        c.eq("bootstrap answers the six URLs", sorted(k for k in ans["result"] if k in urls), sorted(urls))
        body = json.dumps({"token": token[2:10], "softVer": "1.0.0", "productKey": "pk", "protocolVer": "2.2",
                           "baselineVer": "30.01", "cadVer": "1.0.1", "cdVer": "1.0.0", "options": "{\"isFK\":false}"})
        ans = codec.decode_answer(call("kova.device.active", "4.1", auth, body, uuid="uuid-selftest-01"), auth)
        res = ans.get("result", {})
        c.eq("activation succeeds", ans.get("success"), True)
        c.eq("activation keys", (len(res.get("secKey", "")), len(res.get("localKey", ""))), (16, 16))
        dev_id, sec = res.get("devId"), res.get("secKey", "")
        ans = codec.decode_answer(call("kova.device.delete.status.get", "1.0", sec, None, dev_id=dev_id), sec)
        c.eq("delete status of an active device", ans.get("success"), True)
        ans = call("kova.device.delete.status.get", "1.0", "wrongkeywrongkey", None, dev_id=dev_id)
        c.eq("strict refuses a bad signature", (ans.get("e"), ans.get("errorCode")), (False, "signature error"))
        ans = call("kova.device.delete.status.get", "1.0", sec, None, dev_id=dev_id, t=T - 3600)
        c.eq("strict refuses an expired time", (ans.get("e"), ans.get("errorCode")), (False, "EXPIRE"))
        ans = call("kova.device.delete.status.get", "1.0", sec, None, dev_id="kvnosuchdevice")
        c.eq("unknown device refused", ans.get("errorCode"), "GATEWAY_NOT_EXISTS")
        ans = codec.decode_answer(call("kova.device.no.such", "1.0", sec, None, dev_id=dev_id), sec)
        c.eq("unknown API", ans.get("errorCode"), "API_OR_API_VERSION_WRONG")
        c.eq("no secret in the log", any(sec in line or auth in line for line in lines), False)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def run(verbose=False):
    if not shutil.which("openssl"):
        print("selftest: openssl not found")
        return 1
    c = Checks(verbose)
    for fn in (check_ciphers, check_signatures, check_frames, check_api):
        fn(c)
    for f in c.failed:
        print("FAIL %s" % f)
    print("selftest: %d checks, %d failed%s" % (c.count, len(c.failed), "" if c.failed else ": ok"))
    return 1 if c.failed else 0
