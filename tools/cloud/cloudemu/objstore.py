"""Object storage of the local cloud: short-lived storage configurations
for the devices, and an HTTPS object server that takes signed PUTs the way
the three providers check them:

- "s3": AWS Signature Version 4, recomputed with botocore's S3SigV4Auth
  (unsigned payload, session token, x-amz-date within 15 minutes);
- "oss": "OSS ak:Base64(HMAC-SHA1(sk, string to sign))" over the verb, the
  Content-MD5, the Content-Type, the Date (within 15 minutes), the
  x-oss-* headers and "/bucket/object";
- "azure": a BlockBlob with the SAS query this cloud issued, and
  x-ms-version equal to its "sv".

The server has its own CA ("storage CA"), which a device gets only through
"kova.device.domain.certificate.get"; its certificate names every storage
host (*.s3.localhost, *.oss.localhost, *.blob.localhost). Objects are kept
under objects/ in the state directory, listed in objects.jsonl.
"""

import base64
import datetime
import email.utils
import hashlib
import hmac
import json
import os
import time
import urllib.parse
from unittest import mock

from aiohttp import web
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from . import pki, presign
from .state import random_text

PROVIDERS = ("s3", "oss", "azure")
HOSTS = {"s3": "s3.localhost", "oss": "oss.localhost", "azure": "blob.localhost"}
REGION = "us-east-1"
SKEW_S = 900
AZURE_SV = "2021-08-06"
CA_CERT = "storage_ca.pem"
CA_KEY = "storage_ca.key"
SERVER_CERT = "storage_server.pem"
SERVER_KEY = "storage_server.key"
INDEX = "objects.jsonl"
PATHS = {"mediaStor": "/media", "log": "/log", "detect": "/detect"}
# The one IV of every encrypted frame of a cloud slice (key frames and audio);
# the station uses the same 16 bytes.
MEDIA_IV = bytes.fromhex("6b6f76612d63732d69762d3030303121")


def ensure_pki(state_dir):
    """The storage CA (kept while valid) and a fresh server certificate for
    the storage hosts. Returns (ca, certificate, key) paths."""
    now = datetime.datetime.utcnow()
    ca_path, key_path = os.path.join(state_dir, CA_CERT), os.path.join(state_dir, CA_KEY)
    loaded = pki._load_valid_ca(ca_path, key_path)  # pylint: disable=protected-access
    if loaded:
        ca_cert, ca_key = loaded
    else:
        ca_key = pki._key()  # pylint: disable=protected-access
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "door-station test storage CA")])
        ca_cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                   .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=3650))
                   .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
                   .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                                content_commitment=False, key_encipherment=False,
                                                data_encipherment=False, key_agreement=False,
                                                encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
                   .sign(ca_key, hashes.SHA256()))
        pki._write(key_path, pki._pem_key(ca_key), private=True)  # pylint: disable=protected-access
        pki._write(ca_path, ca_cert.public_bytes(serialization.Encoding.PEM))  # pylint: disable=protected-access
    srv_key = pki._key()  # pylint: disable=protected-access
    sans = [x509.DNSName("*." + h) for h in HOSTS.values()] + [x509.DNSName(h) for h in HOSTS.values()]
    srv_cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "storage.localhost")]))
                .issuer_name(ca_cert.subject).public_key(srv_key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=825))
                .add_extension(x509.SubjectAlternativeName(sans), critical=False)
                .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
                .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
                .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                               critical=False)
                .sign(ca_key, hashes.SHA256()))
    cert_path, skey_path = os.path.join(state_dir, SERVER_CERT), os.path.join(state_dir, SERVER_KEY)
    pki._write(skey_path, pki._pem_key(srv_key), private=True)  # pylint: disable=protected-access
    pki._write(cert_path, srv_cert.public_bytes(serialization.Encoding.PEM))  # pylint: disable=protected-access
    return ca_path, cert_path, skey_path


def ca_der_b64(state_dir):
    with open(os.path.join(state_dir, CA_CERT), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    return base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()


def storage_host(host):
    """True for a host name this storage serves (port allowed)."""
    name = host.rsplit(":", 1)[0] if host.rsplit(":", 1)[-1].isdigit() else host
    return any(name == h or name.endswith("." + h) for h in HOSTS.values())


def _bucket_of(dev_id):
    safe = "".join(c for c in dev_id.lower() if c.isalnum())
    return "kova-" + (safe or "dev")


def _sas(account, key, expiry):
    query = "sv=%s&ss=b&srt=o&sp=rwc&se=%s" % (AZURE_SV, expiry)
    sig = base64.b64encode(hmac.new(key.encode(), (account + "\n" + query).encode(), hashlib.sha256).digest())
    return "?" + query + "&sig=" + urllib.parse.quote(sig.decode(), safe="")


class Store:
    """Configurations and the object server over a state directory."""

    def __init__(self, state, port, log=print, clock=time.time):
        self.state = state
        self.port = port
        self.log = log
        self.clock = clock

    # ---------------------------------------------------------- the API side

    def provider(self):
        p = self.state.read("settings").get("storageProvider", "s3")
        return p if p in PROVIDERS else "s3"

    def credentials(self, dev_id):
        """The device's credentials of the current provider (made once)."""
        provider = self.provider()
        with self.state.update("storage") as st:
            dev = st.setdefault(dev_id, {})
            cred = dev.get(provider)
            if not cred:
                expiry = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(self.clock()) + 86400 * 30))
                cred = {"ak": "AKEMU" + random_text(15).upper(), "sk": random_text(40), "token": random_text(64),
                        "bucket": _bucket_of(dev_id), "expiration": expiry}
                if provider == "azure":
                    cred["ak"] = "acct" + _bucket_of(dev_id)[5:][:16]
                    cred["bucket"] = "media"
                    cred["token"] = _sas(cred["ak"], cred["sk"], expiry)
                dev[provider] = cred
        return provider, cred

    def config(self, dev_id, kind):
        provider, cred = self.credentials(dev_id)
        endpoint = HOSTS[provider] + ":%d" % self.port
        if provider == "azure":
            endpoint = "." + endpoint
        out = {"provider": provider, "ak": cred["ak"], "sk": cred["sk"], "token": cred["token"],
               "bucket": cred["bucket"], "endpoint": endpoint, "region": REGION, "expiration": cred["expiration"],
               "pathConfig": dict(PATHS)}
        if kind == "MediaStor":
            settings = self.state.read("settings")
            out.update({"mode": settings.get("storeMode", "event"),
                        "videoLongestTime": settings.get("videoLongestTime", 60)})
        elif kind == "Motion":
            out.update({"mode": "event", "msgType": self.state.read("settings").get("detectMsgType", 1)})
        elif kind == "FaceDetect":
            out.update({"mode": "event", "pathConfig": {"face": "/face"}})
        else:
            out["mode"] = "event"
        return out

    def certificate(self, domain):
        return ca_der_b64(self.state.dir) if storage_host(domain) else None

    # ----------------------------------------------------------- the server

    def _owner(self, provider, bucket):
        for dev_id, dev in self.state.read("storage").items():
            cred = dev.get(provider)
            if cred and (cred["bucket"] == bucket if provider != "azure" else cred["ak"] == bucket):
                return dev_id, cred
        return None, None

    def _check_s3(self, request, bucket, body):
        dev_id, cred = self._owner("s3", bucket)
        if not cred:
            return "NoSuchBucket"
        h = request.headers
        if h.get("x-amz-security-token") != cred["token"]:
            return "InvalidToken"
        amz = h.get("x-amz-date", "")
        try:
            when = datetime.datetime.strptime(amz, "%Y%m%dT%H%M%SZ")
        except ValueError:
            return "AccessDenied: no x-amz-date"
        if abs(when.replace(tzinfo=datetime.timezone.utc).timestamp() - time.time()) > SKEW_S:
            return "RequestTimeTooSkewed"
        if h.get("x-amz-content-sha256") != "UNSIGNED-PAYLOAD":
            return "AccessDenied: payload hash"
        from botocore.auth import S3SigV4Auth  # pylint: disable=import-outside-toplevel
        from botocore.awsrequest import AWSRequest  # pylint: disable=import-outside-toplevel
        from botocore.credentials import Credentials  # pylint: disable=import-outside-toplevel
        req = AWSRequest(method=request.method, url="https://%s%s" % (h.get("Host", ""), request.raw_path),
                         data=body, headers={"Content-Type": h.get("Content-Type", "")})
        auth = S3SigV4Auth(Credentials(cred["ak"], cred["sk"], cred["token"]), "s3", REGION)
        auth._should_sha256_sign_payload = lambda _r: False  # pylint: disable=protected-access
        with mock.patch("botocore.auth.datetime") as dt:
            dt.datetime.utcnow.return_value = when
            dt.datetime.strptime = datetime.datetime.strptime
            auth.add_auth(req)
        want = dict(p.strip().split("=", 1) for p in req.headers["Authorization"].split(" ", 1)[1].split(","))
        got_text = h.get("Authorization", "")
        if not got_text.startswith("AWS4-HMAC-SHA256 "):
            return "AccessDenied: authorization"
        got = dict(p.strip().split("=", 1) for p in got_text.split(" ", 1)[1].split(",") if "=" in p)
        if got != want:
            return "SignatureDoesNotMatch"
        return None if dev_id else "NoSuchBucket"

    def _check_oss(self, request, bucket):
        _dev, cred = self._owner("oss", bucket)
        if not cred:
            return "NoSuchBucket"
        h = request.headers
        if h.get("x-oss-security-token") != cred["token"]:
            return "InvalidSecurityToken"
        try:
            when = email.utils.parsedate_to_datetime(h.get("Date", ""))
        except (TypeError, ValueError):
            return "AccessDenied: no Date"
        if abs(when.timestamp() - time.time()) > SKEW_S:
            return "RequestTimeTooSkewed"
        oss_headers = sorted((k.lower(), v.strip()) for k, v in h.items() if k.lower().startswith("x-oss-"))
        canon = "".join("%s:%s\n" % kv for kv in oss_headers)
        sts = "%s\n%s\n%s\n%s\n%s/%s%s" % (request.method, h.get("Content-MD5", ""), h.get("Content-Type", ""),
                                           h.get("Date", ""), canon, bucket, urllib.parse.unquote(request.path))
        sig = base64.b64encode(hmac.new(cred["sk"].encode(), sts.encode(), hashlib.sha1).digest()).decode()
        if h.get("Authorization") != "OSS %s:%s" % (cred["ak"], sig):
            return "SignatureDoesNotMatch"
        return None

    def _check_azure(self, request, account):
        _dev, cred = self._owner("azure", account)
        if not cred:
            return "AccountNotFound"
        h = request.headers
        if h.get("x-ms-blob-type") != "BlockBlob":
            return "InvalidBlobType"
        issued = urllib.parse.parse_qs(cred["token"][1:])
        raw_query = request.raw_path.split("?", 1)[1] if "?" in request.raw_path else ""
        if urllib.parse.parse_qs(raw_query) != issued:
            return "AuthenticationFailed"
        if h.get("x-ms-version") != issued["sv"][0]:
            return "InvalidHeaderValue: x-ms-version"
        if issued["se"][0] < time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()):
            return "AuthenticationFailed: expired"
        return None

    def _place(self, request):
        """(provider, bucket or account, key) of a request, or None."""
        host = request.headers.get("Host", "").rsplit(":", 1)[0]
        path = urllib.parse.unquote(request.path)
        for provider, suffix in HOSTS.items():
            if host.endswith("." + suffix):
                return provider, host[:-len(suffix) - 1], path
        return None

    async def handle_put(self, request):
        body = await request.read()
        place = self._place(request)
        if not place:
            return web.Response(status=400, text="unknown storage host")
        provider, bucket, key = place
        check = {"s3": lambda: self._check_s3(request, bucket, body), "oss": lambda: self._check_oss(request, bucket),
                 "azure": lambda: self._check_azure(request, bucket)}[provider]
        refused = check()
        if refused:
            self.log("storage PUT %s %s%s refused: %s" % (provider, bucket, key, refused))
            return web.Response(status=403, text=refused)
        if ".." in key.split("/"):
            return web.Response(status=400, text="bad key")
        if provider == "azure":
            # The account is the host; the container is the first segment.
            container, _, rest = key.lstrip("/").partition("/")
            bucket, key = bucket + "/" + container, "/" + rest
        path = os.path.join(self.state.dir, "objects", provider, bucket, key.lstrip("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)
        entry = {"provider": provider, "bucket": bucket, "key": key, "size": len(body),
                 "contentType": request.headers.get("Content-Type", ""), "time": int(time.time()),
                 "file": os.path.relpath(path, self.state.dir)}
        with open(os.path.join(self.state.dir, INDEX), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, separators=(",", ":")) + "\n")
        self.log("storage PUT %s %s%s stored, %d bytes" % (provider, bucket, key, len(body)))
        return web.Response(status=201 if provider == "azure" else 200)


def build_app(store):
    app = web.Application(client_max_size=16 << 20)
    app.router.add_put("/{tail:.*}", store.handle_put)
    app.router.add_get("/{tail:.*}", presign.get_handler(store))
    return app


def objects(state_dir):
    out = []
    try:
        with open(os.path.join(state_dir, INDEX), encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def decrypt_picture(data, key):
    """The picture format: u32 version 1, 16 IV characters, u32 plain
    length, 40 zero bytes, AES-128-CBC/PKCS#7 cipher text at 64."""
    if len(data) < 80 or (len(data) - 64) % 16:
        raise ValueError("not an encrypted picture: %d bytes" % len(data))
    version, plain_len = int.from_bytes(data[0:4], "little"), int.from_bytes(data[20:24], "little")
    if version != 1:
        raise ValueError("version %d" % version)
    dec = Cipher(algorithms.AES(key.encode()), modes.CBC(data[4:20])).decryptor()
    plain = dec.update(data[64:]) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    plain = plain[:-pad]
    if len(plain) != plain_len:
        raise ValueError("length %d, header says %d" % (len(plain), plain_len))
    return plain


def decrypt_slice(data, key):
    """A cloud slice: records of a 24-byte little-endian header (type u32,
    size u32, time stamp ms u64, pts u64) and size bytes; key frames (1) and
    audio (3) are AES-128-CBC/PKCS#7 under the media key and MEDIA_IV. The
    records as (type, timestamp, pts, plain bytes)."""
    out, at = [], 0
    while at < len(data):
        if len(data) - at < 24:
            raise ValueError("header cut at %d" % at)
        ftype = int.from_bytes(data[at:at + 4], "little")
        size = int.from_bytes(data[at + 4:at + 8], "little")
        ts = int.from_bytes(data[at + 8:at + 16], "little")
        pts = int.from_bytes(data[at + 16:at + 24], "little")
        at += 24
        body = data[at:at + size]
        if len(body) != size:
            raise ValueError("frame cut at %d" % at)
        at += size
        if ftype in (1, 3):
            if size % 16 or not size:
                raise ValueError("cipher text of %d bytes" % size)
            dec = Cipher(algorithms.AES(key.encode()), modes.CBC(MEDIA_IV)).decryptor()
            plain = dec.update(body) + dec.finalize()
            pad = plain[-1]
            if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
                raise ValueError("bad padding at %d" % at)
            body = plain[:-pad]
        elif ftype != 0:
            raise ValueError("frame type %d" % ftype)
        out.append((ftype, ts, pts, body))
    return out
