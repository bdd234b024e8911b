#!/usr/bin/python3
"""Writes s3_put_fixture.txt: PUT requests of the station's header set
signed by botocore's S3SigV4Auth (unsigned payload, session token,
x-amz-date), one row per case, so that the station's signer can be checked
without botocore at test time.

Row: ak|sk|token|bucket|endpoint|region|object key|content type|posix|
     x-amz-date|Authorization
Run: /usr/bin/python3 tests/cloud/gen_s3_fixture.py > tests/cloud/data/s3_put_fixture.txt
"""
import datetime
import sys
from unittest import mock

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

CASES = [
    ("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "TESTTOKEN", "examplebucket",
     "s3.amazonaws.com", "us-east-1", "/media/1_0001.media", "media/av", 1369353600),
    ("AKIDEXAMPLE", "secret/with+chars", "FwoGZXIvYXdzEJr//////////token==", "door-pics",
     "s3.eu-west-1.amazonaws.com", "eu-west-1", "/detect/1700000000.jpeg", "media/jpeg", 1700000000),
    ("AK2", "sk2", "tok-2", "logs", "s3.localhost:8443", "us-west-2", "/log/dev_20261212.log",
     "application/txt", 1797000000),
    ("AK3", "sk3", "t3", "b3", "s3.ap-southeast-1.amazonaws.com", "ap-southeast-1",
     "/media/a b$c+d.media", "media/av", 1800000000),
    # A header value with blanks around and inside: signed in its trimmed form.
    ("AK4", "sk4", "t4", "b4", "s3.localhost", "us-east-1", "/detect/1800000001.jpeg", " image/jpeg;  q=1 ",
     1800000001),
]


def sign(ak, sk, token, bucket, endpoint, region, key, ctype, posix):
    when = datetime.datetime.utcfromtimestamp(posix)
    amz = when.strftime("%Y%m%dT%H%M%SZ")
    url = "https://%s.%s%s" % (bucket, endpoint, key.replace(" ", "%20").replace("$", "%24").replace("+", "%2B"))
    req = AWSRequest(method="PUT", url=url, data=b"payload",
                     headers={"Content-Type": ctype})
    auth = S3SigV4Auth(Credentials(ak, sk, token), "s3", region)
    auth._should_sha256_sign_payload = lambda request: False
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = when
        dt.datetime.strptime = datetime.datetime.strptime
        auth.add_auth(req)
    return amz, req.headers["Authorization"]


def main():
    for c in CASES:
        amz, authz = sign(*c)
        sys.stdout.write("|".join([*c[:8], str(c[8]), amz, authz]) + "\n")


if __name__ == "__main__":
    main()
