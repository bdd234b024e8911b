#!/usr/bin/python3
"""Independent oracle for the doorbell picture's S3 address: botocore's
SigV4 query signer over the same time, keys and query.

Reads one JSON object per line on stdin ({"ak","sk","token","bucket",
"endpoint","region","key","time"}) and prints, per line, the presigned
address botocore makes, valid 60 s, with "bucket" and "v" in the query."""
import datetime
import json
import sys
from unittest import mock
from urllib.parse import quote

import botocore.auth
import botocore.awsrequest
import botocore.credentials


def presign(a):
    creds = botocore.credentials.Credentials(a["ak"], a["sk"], a["token"])
    url = "https://%s.%s%s?bucket=%s&v=1.0" % (a["bucket"], a["endpoint"], quote(a["key"], safe="/~"),
                                               quote(a["bucket"], safe="~"))
    req = botocore.awsrequest.AWSRequest(method="GET", url=url)
    signer = botocore.auth.S3SigV4QueryAuth(creds, "s3", a["region"], expires=60)
    when = datetime.datetime.utcfromtimestamp(a["time"])
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = when
        dt.datetime.strptime = datetime.datetime.strptime
        signer.add_auth(req)
    return req.url


for line in sys.stdin:
    if line.strip():
        print(presign(json.loads(line)), flush=True)
