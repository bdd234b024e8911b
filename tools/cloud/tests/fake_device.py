"""A device's end of the cloud protocols, written by hand for the tests and
sharing no code with the emulator: AES through the openssl command line,
MD5 through hashlib, CRC-32 through zlib, HTTP through requests or curl."""

import base64
import hashlib
import json
import subprocess
import zlib

import requests


def _key_hex(key):
    return key.encode()[:16].ljust(16, b"\0").hex()


def aes_enc(key, plain):
    return subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nosalt", "-K", _key_hex(key)], input=plain,
                          capture_output=True, check=True, timeout=30).stdout


def aes_dec(key, cipher):
    return subprocess.run(["openssl", "enc", "-d", "-aes-128-ecb", "-nosalt", "-K", _key_hex(key)], input=cipher,
                          capture_output=True, check=True, timeout=30).stdout


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def make_call(api, version, key, json_text, t, uuid=None, dev_id=None, other=None, bad_sign=False):
    """Query and body of one API call, as the device builds them."""
    params = {"a": api, "et": "1", "t": str(t)}
    if dev_id is not None:
        params["devId"] = dev_id
    if other is not None:
        params["other"] = other
    if uuid is not None:
        params["uuid"] = uuid
    if version is not None:
        params["v"] = version
    keys = sorted(params)
    sign = md5("".join("%s=%s||" % (k, params[k]) for k in keys) + key)
    if bad_sign:
        sign = sign[::-1]
    query = "".join("%s=%s&" % (k, params[k]) for k in keys) + "sign=" + sign
    plain = json_text[:-1] + ',"t":%d}' % t if json_text else '{"t":%d}' % t
    body = "data=" + aes_enc(key, plain.encode()).hex().upper()
    return query, body


def open_answer(answer, key):
    """Checks and opens an answer as the device does; plain answers as they are."""
    if answer.get("e") is False:
        return answer
    want = md5("result=%s||t=%d||%s" % (answer["result"], answer["t"], key))
    if want != answer["sign"]:
        raise AssertionError("answer signature differs")
    return json.loads(aes_dec(key, base64.b64decode(answer["result"])).decode())


def post_requests(url, ca, query, body, timeout=10):
    # The query goes on the wire exactly as built: no percent-encoding.
    # (requests percent-encodes quotes and braces, so calls with "other"
    # go through curl.)
    with requests.Session() as session:
        req = requests.Request("POST", url, data=body, headers={
            "User-Agent": "KOVA_IOT_SDK", "Content-Type": "application/x-www-form-urlencoded; charset=UTF-8",
            "Connection": "close"})
        prepared = session.prepare_request(req)
        prepared.url = url + "?" + query
        resp = session.send(prepared, verify=ca, timeout=timeout)
        resp.raise_for_status()
        return resp.json()


def post_curl(url, ca, query, body, timeout=10):
    out = subprocess.run(["curl", "-sS", "--max-time", str(timeout), "--globoff", "--cacert", ca,
                          "-H", "User-Agent: KOVA_IOT_SDK",
                          "-H", "Content-Type: application/x-www-form-urlencoded; charset=UTF-8",
                          "--data-binary", body, url + "?" + query],
                         capture_output=True, check=True, timeout=timeout + 5)
    return json.loads(out.stdout.decode())


def mqtt_password(sec_key):
    return md5(sec_key)[8:24]


def frame22(protocol, data_text, t, seq, local_key):
    plain = '{"protocol":%d,"t":%d,"data":%s}' % (protocol, t, data_text)
    tail = seq.to_bytes(4, "big") + (1).to_bytes(4, "big") + aes_enc(local_key, plain.encode())
    return b"2.2" + (zlib.crc32(tail) & 0xFFFFFFFF).to_bytes(4, "big") + tail


def frame21(protocol, data_text, t, seq, local_key):
    plain = '{"protocol":%d,"t":%d,"data":%s,"s":%d}' % (protocol, t, data_text, seq)
    b64 = base64.b64encode(aes_enc(local_key, plain.encode())).decode()
    check = md5("data=%s||pv=2.1||%s" % (b64, local_key))[8:24]
    return ("2.1" + check + b64).encode()


def open_frame22(frame, local_key):
    if (zlib.crc32(frame[7:]) & 0xFFFFFFFF) != int.from_bytes(frame[3:7], "big"):
        raise AssertionError("crc differs")
    return json.loads(aes_dec(local_key, frame[15:]).decode())
