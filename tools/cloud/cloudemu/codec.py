"""Pure codecs of the cloud's wire formats: no sockets, files or threads.

Covers the signed and encrypted HTTPS API (query, signature, form body,
answer envelope), the MQTT message frames of versions 2.1 and 2.2, and the
MQTT password derived from the device's secret key.
"""

import base64
import binascii
import hashlib
import json
import zlib

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


class CodecError(ValueError):
    """Input that does not follow the wire format."""


# ---------------------------------------------------------------- primitives

def key16(key):
    """AES key from a key text: its first 16 bytes, zero-padded when shorter."""
    raw = key.encode() if isinstance(key, str) else bytes(key)
    return raw[:16].ljust(16, b"\0")


def aes_ecb_encrypt(key, plain):
    if isinstance(plain, str):
        plain = plain.encode()
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key16(key)), modes.ECB()).encryptor()
    return enc.update(data) + enc.finalize()


def aes_ecb_decrypt(key, cipher):
    """Decrypts and checks the PKCS#7 padding; CodecError on any fault."""
    if not cipher or len(cipher) % 16:
        raise CodecError("ciphertext length %d is not a positive multiple of 16" % len(cipher))
    dec = Cipher(algorithms.AES(key16(key)), modes.ECB()).decryptor()
    data = dec.update(cipher) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return unpadder.update(data) + unpadder.finalize()
    except ValueError as exc:
        raise CodecError("bad padding") from exc


def md5_hex(data):
    if isinstance(data, str):
        data = data.encode()
    return hashlib.md5(data).hexdigest()


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def load_json(text, what):
    """json.loads for outside input: any fault, deep nesting included, is a CodecError."""
    try:
        return json.loads(text)
    except (ValueError, RecursionError) as exc:
        raise CodecError("%s are not JSON" % what) from exc


def b64decode_strict(text):
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError) as exc:
        raise CodecError("bad Base64") from exc


# ---------------------------------------------------------------- HTTPS API

def parse_query(raw):
    """Splits a raw query: on "&", then at the first "=".

    Values travel without percent-encoding (the "other" parameter carries
    raw JSON), so no form decoding is applied: "+" and "%" stay as sent.
    Returns a dict; a duplicate key or a pair without "=" is refused.
    """
    params = {}
    if not raw:
        return params
    for pair in raw.split("&"):
        if "=" not in pair:
            raise CodecError("query pair without '=': %r" % pair[:40])
        key, value = pair.split("=", 1)
        if not key or key in params:
            raise CodecError("empty or repeated query key %r" % key)
        params[key] = value
    return params


def query_sign(params, key):
    """MD5 over key=value|| of every parameter in byte order, then the key text."""
    text = "".join("%s=%s||" % (k, params[k]) for k in sorted(params, key=lambda s: s.encode()))
    return md5_hex(text + key)


def build_query(params, key):
    """The device's query: sorted key=value& pairs, then sign=<md5>."""
    ordered = sorted(params, key=lambda s: s.encode())
    return "".join("%s=%s&" % (k, params[k]) for k in ordered) + "sign=" + query_sign(params, key)


def add_time(json_text, t):
    """Puts ,"t":T in place of the last "}" (or {"t":T} when there is none)."""
    if not json_text:
        return '{"t":%d}' % t
    end = json_text.rstrip()
    if not end.endswith("}"):
        raise CodecError("parameters are not a JSON object")
    inner = end[:-1].rstrip()
    sep = "" if inner.endswith("{") else ","
    return '%s%s"t":%d}' % (inner, sep, t)


def encode_body(plain_json, key):
    return "data=" + aes_ecb_encrypt(key, plain_json).hex().upper()


def decode_body(body, key):
    """Opens a form body "data=<hex>"; returns the parameters as a dict."""
    if isinstance(body, bytes):
        try:
            body = body.decode("ascii")
        except UnicodeDecodeError as exc:
            raise CodecError("body is not ASCII") from exc
    body = body.strip()
    if not body.startswith("data="):
        raise CodecError("body does not start with data=")
    hex_text = body[5:]
    try:
        cipher = bytes.fromhex(hex_text)
    except ValueError as exc:
        raise CodecError("body is not hexadecimal") from exc
    plain = aes_ecb_decrypt(key, cipher)
    try:
        text = plain.decode()
    except UnicodeDecodeError as exc:
        raise CodecError("parameters are not UTF-8") from exc
    obj = load_json(text, "parameters")
    if not isinstance(obj, dict):
        raise CodecError("parameters are not a JSON object")
    return obj


def result_sign(result_b64, t, key):
    return md5_hex("result=%s||t=%d||%s" % (result_b64, t, key))


def encode_answer(inner, key, t):
    """Encrypted answer: the whole inner object (success, t, result or
    errorCode) is encrypted, Base64-coded and signed with the time."""
    plain = json.dumps(inner, separators=(",", ":"))
    b64 = base64.b64encode(aes_ecb_encrypt(key, plain)).decode()
    return {"success": bool(inner.get("success")), "t": t,
            "sign": result_sign(b64, t, key), "result": b64}


def plain_answer(inner):
    out = {"e": False}
    out.update(inner)
    return out


def decode_answer(outer, key):
    """A device-side reading of an answer, for tests and the self-test."""
    if outer.get("e") is False or key is None:
        return outer
    for member in ("t", "sign", "result"):
        if member not in outer:
            raise CodecError("answer lacks %s" % member)
    if result_sign(outer["result"], int(outer["t"]), key) != outer["sign"]:
        raise CodecError("answer signature differs")
    plain = aes_ecb_decrypt(key, b64decode_strict(outer["result"]))
    return json.loads(plain.decode())


# ---------------------------------------------------------------- MQTT

def mqtt_password(sec_key):
    """Broker password: hex digits 8..23 (digest bytes 4..11) of MD5(secKey)."""
    return md5_hex(sec_key)[8:24]


FRAME_VERSIONS = ("2.1", "2.2")


def frame_plain(pv, protocol, data_text, t, seq):
    if pv == "2.2":
        return '{"protocol":%d,"t":%d,"data":%s}' % (protocol, t, data_text)
    if pv == "2.1":
        return '{"protocol":%d,"t":%d,"data":%s,"s":%d}' % (protocol, t, data_text, seq)
    raise CodecError("no frame layout for version %r" % pv)


def _check21(b64_text, pv, local_key):
    return md5_hex("data=%s||pv=%s||%s" % (b64_text, pv, local_key))[8:24]


def pack_plain(pv, plain, seq, local_key, source=1):
    """Frames an already composed plain message text."""
    cipher = aes_ecb_encrypt(local_key, plain)
    if pv == "2.2":
        tail = seq.to_bytes(4, "big") + source.to_bytes(4, "big") + cipher
        if len(tail) > 0xFFFF:
            raise CodecError("frame too long for its 16-bit CRC length")
        return b"2.2" + crc32(tail).to_bytes(4, "big") + tail
    if pv == "2.1":
        b64 = base64.b64encode(cipher).decode()
        return ("2.1" + _check21(b64, pv, local_key) + b64).encode()
    raise CodecError("no frame layout for version %r" % pv)


def pack_frame(pv, protocol, data_text, seq, t, local_key, source=1):
    return pack_plain(pv, frame_plain(pv, protocol, data_text, t, seq), seq, local_key, source)


def parse_frame(frame, local_key, pv=None):
    """Opens a frame. The layout is the one of pv when given, else the
    frame's own version bytes. Returns (plain text, info dict)."""
    frame = bytes(frame)
    if len(frame) <= 14:
        raise CodecError("frame of %d bytes is too short" % len(frame))
    version = pv or frame[:3].decode("ascii", "replace")
    if version == "2.2":
        stored = int.from_bytes(frame[3:7], "big")
        computed = crc32(frame[7:])
        if stored != computed:
            raise CodecError("crc check fails %x %x" % (stored, computed))
        info = {"pv": "2.2", "seq": int.from_bytes(frame[7:11], "big"),
                "source": int.from_bytes(frame[11:15], "big")}
        plain = aes_ecb_decrypt(local_key, frame[15:])
    elif version == "2.1":
        try:
            check = frame[3:19].decode("ascii")
            b64 = frame[19:].decode("ascii").rstrip("\0")
        except UnicodeDecodeError as exc:
            raise CodecError("2.1 frame is not text") from exc
        # The check string is compared before any decryption: forged input costs nothing.
        if check != _check21(b64, "2.1", local_key):
            raise CodecError("md5 check not match")
        info = {"pv": "2.1"}
        plain = aes_ecb_decrypt(local_key, b64decode_strict(b64))
    else:
        raise CodecError("no frame layout for version %r" % version)
    try:
        text = plain.decode()
    except UnicodeDecodeError as exc:
        raise CodecError("plain message is not UTF-8") from exc
    return text, info


def open_message(frame, local_key, pv=None):
    """Opens a frame and checks its envelope: a JSON object with
    "protocol", "t" and "data". Returns (message dict, info)."""
    text, info = parse_frame(frame, local_key, pv)
    msg = load_json(text, "plain message contents")
    if not isinstance(msg, dict) or not all(k in msg for k in ("protocol", "t", "data")):
        raise CodecError("envelope lacks protocol, t or data")
    return msg, info
