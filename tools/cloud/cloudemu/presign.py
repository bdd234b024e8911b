"""Download of a stored object from a presigned address, as the phone opens
the doorbell picture from DP 154.

One function, `presigned_get`, independent of how objects are stored and
served: it checks the address against the storage credentials the cloud
handed out and the server's clock, and answers (status, body, reason).

- "s3": AWS Signature Version 4 query (X-Amz-*), recomputed with botocore's
  S3SigV4QueryAuth for the time in X-Amz-Date; valid from that time for
  X-Amz-Expires seconds (at most 60 here).
- "oss": Signature = Base64(HMAC-SHA1(sk, "GET\\n\\n\\n<Expires>\\n/<bucket><key>
  ?security-token=<token>")); valid until Expires.
- "azure": the SAS query the cloud issued, unchanged.
Query values are percent-decoded; the object key is the decoded path.
"""
import base64
import datetime
import hashlib
import hmac
from unittest import mock
from urllib.parse import parse_qsl, quote, unquote, urlsplit

# Longest validity an address may ask for, seconds.
MAX_EXPIRES = 60


def _query(qs):
    return dict(parse_qsl(qs, keep_blank_values=True))


def _s3_signature(cfg, host, raw_path, q, when):
    import botocore.auth
    import botocore.awsrequest
    import botocore.credentials

    creds = botocore.credentials.Credentials(cfg["ak"], cfg["sk"], cfg.get("token") or None)
    # botocore adds the X-Amz-* parameters itself; the others stay.
    rest = [(k, v) for k, v in q.items() if not k.startswith("X-Amz-")]
    qs = "&".join("%s=%s" % (quote(k, safe="-_.~"), quote(v, safe="-_.~")) for k, v in rest)
    req = botocore.awsrequest.AWSRequest(method="GET", url="https://%s%s%s" % (host, raw_path, "?" + qs if qs else ""))
    signer = botocore.auth.S3SigV4QueryAuth(creds, "s3", cfg["region"], expires=int(q["X-Amz-Expires"]))
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = when
        dt.datetime.strptime = datetime.datetime.strptime
        signer.add_auth(req)
    return _query(urlsplit(req.url).query).get("X-Amz-Signature", "")


def _check_s3(cfg, host, raw_path, q, now):
    for k in ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-Signature"):
        if k not in q:
            return "missing %s" % k
    if q["X-Amz-Algorithm"] != "AWS4-HMAC-SHA256":
        return "algorithm"
    if q["X-Amz-Credential"].split("/")[0] != cfg["ak"]:
        return "unknown access key"
    if cfg.get("token") and q.get("X-Amz-Security-Token") != cfg["token"]:
        return "token"
    try:
        when = datetime.datetime.strptime(q["X-Amz-Date"], "%Y%m%dT%H%M%SZ")
        expires = int(q["X-Amz-Expires"])
    except ValueError:
        return "bad date or expiry"
    if not 0 < expires <= MAX_EXPIRES:
        return "expiry out of range"
    start = when.replace(tzinfo=datetime.timezone.utc).timestamp()
    if now < start - 1 or now > start + expires:
        return "expired"
    if not hmac.compare_digest(_s3_signature(cfg, host, raw_path, q, when), q["X-Amz-Signature"]):
        return "signature"
    return None


def _check_oss(cfg, key, q, now):
    for k in ("Expires", "OSSAccessKeyId", "Signature"):
        if k not in q:
            return "missing %s" % k
    if q["OSSAccessKeyId"] != cfg["ak"]:
        return "unknown access key"
    try:
        expires = int(q["Expires"])
    except ValueError:
        return "bad expiry"
    if now > expires or expires - now > MAX_EXPIRES + 1:
        return "expired"
    token = q.get("security-token", "")
    if cfg.get("token") and token != cfg["token"]:
        return "token"
    to_sign = "GET\n\n\n%d\n/%s%s?security-token=%s" % (expires, cfg["bucket"], key, token)
    sig = base64.b64encode(hmac.new(cfg["sk"].encode(), to_sign.encode(), hashlib.sha1).digest()).decode()
    if not hmac.compare_digest(sig, q["Signature"]):
        return "signature"
    return None


def _check_azure(cfg, q):
    issued = _query(cfg.get("token", "").lstrip("?"))
    if not issued or any(q.get(k) != v for k, v in issued.items()):
        return "SAS"
    return None


def presigned_get(cfg, url, now, lookup):
    """cfg: the storage configuration the cloud issued (provider, ak, sk,
    token, bucket, endpoint, region); url: the address; now: the server's
    posix time; lookup(bucket, key) -> bytes or None.
    Returns (status, body, reason)."""
    parts = urlsplit(url)
    q = _query(parts.query)
    key = unquote(parts.path)
    provider = cfg.get("provider", "oss")
    if provider == "azure":
        prefix = "/%s" % cfg["bucket"]
        if not key.startswith(prefix + "/"):
            return 404, b"", "container"
        key = key[len(prefix):]
        reason = _check_azure(cfg, q)
    elif parts.netloc != "%s.%s" % (cfg["bucket"], cfg["endpoint"]):
        return 404, b"", "bucket"
    elif provider == "s3":
        reason = _check_s3(cfg, parts.netloc, parts.path, q, now)
    else:
        reason = _check_oss(cfg, key, q, now)
    if reason:
        return 403, b"", reason
    body = lookup(cfg["bucket"], key)
    if body is None:
        return 404, b"", "no such object"
    return 200, body, "ok"


def get_handler(store):
    """aiohttp handler serving GETs of the object server (objstore.Store)
    from presigned addresses, with the credentials the store issued."""
    import os

    from aiohttp import web

    from . import objstore

    async def handle_get(request):
        place = store._place(request)
        if not place:
            return web.Response(status=400, text="unknown storage host")
        provider, bucket, _key = place
        _dev, cred = store._owner(provider, bucket)
        if not cred:
            return web.Response(status=404, text="no such bucket")
        endpoint = objstore.HOSTS[provider] + ":%d" % store.port
        cfg = dict(cred, provider=provider, region=objstore.REGION,
                   endpoint="." + endpoint if provider == "azure" else endpoint)
        # Objects are kept per bucket; azure per account and container.
        where = bucket + "/" + cred["bucket"] if provider == "azure" else bucket

        def lookup(_b, key):
            if ".." in key.split("/"):
                return None
            path = os.path.join(store.state.dir, "objects", provider, where, key.lstrip("/"))
            try:
                with open(path, "rb") as f:
                    return f.read()
            except OSError:
                return None

        url = "https://%s%s" % (request.headers.get("Host", ""), request.raw_path)
        status, body, reason = presigned_get(cfg, url, store.clock(), lookup)
        store.log("storage GET %s %s%s: %d %s" % (provider, bucket, request.path, status, reason))
        return web.Response(status=status, body=body if status == 200 else reason.encode())

    return handle_get
