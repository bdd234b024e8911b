#!/usr/bin/python3
"""The station's DTLS-SRTP glue (p2p_dtls_peer) against openssl s_server and
s_client on loopback UDP, in both roles: the 60 exported bytes equal
OpenSSL's, libsrtp keyed from this test's own split of OpenSSL's bytes
unprotects the station's SRTP, a certificate that does not match the SDP
fingerprint is refused with an alert, an upper-case fingerprint matches, a
cut one does not, and a handshake without use_srtp gives no keys."""
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import time

PEER = sys.argv[1]
OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"
SRTP = ["-use_srtp", "SRTP_AES128_CM_SHA1_80"]
EXPORT = ["-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60"]
failures = []
passes = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    (passes if cond else failures).append(what)


def make_cert(d, name):
    key, crt = os.path.join(d, name + ".key"), os.path.join(d, name + ".pem")
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "1", "-subj", "/CN=" + name],
                   check=True, capture_output=True)
    out = subprocess.run([OPENSSL, "x509", "-in", crt, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    fp = out.strip().split("=", 1)[1]
    return crt, key, "sha-256 " + fp.lower()


def read_line_matching(proc, pattern, timeout):
    """Reads the process's output until a line matches; returns (match, text).
    Reads the descriptor itself, so that no line waits in a buffer that
    select cannot see."""
    deadline = time.monotonic() + timeout
    fd = proc.stdout.fileno()
    text, pending = "", b""
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if not r:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            line = line.decode(errors="replace") + "\n"
            text += line
            m = re.search(pattern, line)
            if m:
                proc.kova_rest = pending
                return m, text
    return None, text


def finish(proc, timeout=10):
    """Ends a process (an openssl one by closing its input); returns the rest
    of its output."""
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, _ = proc.communicate()
    return getattr(proc, "kova_rest", b"").decode(errors="replace") + (out or b"").decode(errors="replace")


def keying(text):
    m = re.search(r"Keying material:\s*([0-9A-Fa-f]+)", text)
    return m.group(1).lower() if m else None


def peer_lines(text):
    d = {}
    for line in text.splitlines():
        k, _, v = line.partition(" ")
        d[k] = v
    return d


def unprotect(key, packet):
    r = subprocess.run([PEER, "unprotect", key, packet], capture_output=True, text=True, timeout=30)
    return r.stdout.strip()


def split(km):
    b = bytes.fromhex(km)
    ckey, skey, csalt, ssalt = b[0:16], b[16:32], b[32:46], b[46:60]
    return (ckey + csalt).hex(), (skey + ssalt).hex()


def against_server(crt, key, fp, srtp=True):
    """openssl s_server, the station as DTLS client."""
    args = [OPENSSL, "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert", crt, "-key", key,
            "-naccept", "1"] + (SRTP if srtp else []) + EXPORT
    srv = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    m, text = read_line_matching(srv, r"ACCEPT .*:(\d+)", 10)
    if not m:
        finish(srv)
        return None, text
    r = subprocess.run([PEER, "client", "127.0.0.1", m.group(1), fp], capture_output=True, text=True, timeout=60)
    return peer_lines(r.stdout), text + finish(srv)


def against_client(crt, key, fp):
    """openssl s_client, the station as DTLS server."""
    peer = subprocess.Popen([PEER, "server", fp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    m, ptext = read_line_matching(peer, r"^port (\d+)", 10)
    if not m:
        peer.kill()
        return None, ptext
    cli = subprocess.Popen([OPENSSL, "s_client", "-dtls1_2", "-connect", "127.0.0.1:" + m.group(1), "-cert", crt,
                            "-key", key] + SRTP + EXPORT,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    rest = finish(peer, timeout=30)
    return peer_lines(ptext + rest), finish(cli)


def main():
    d = tempfile.mkdtemp(prefix="dtls_openssl_")
    try:
        crt, key, fp = make_cert(d, "peer")
        _, _, other_fp = make_cert(d, "other")

        # The station as client: keys, and the split by DTLS endpoint.
        ours, theirs = against_server(crt, key, fp)
        check(ours is not None and ours.get("result") == "ok", "client: handshake with s_server verified")
        km = keying(theirs)
        check(km is not None and ours.get("keying") == km, "client: our 60 bytes equal openssl's")
        if km and ours and ours.get("srtp"):
            ckey, skey = split(km)
            check(unprotect(ckey, ours["srtp"]) == "payload kova-dtls-srtp",
                  "client: libsrtp with the client write key unprotects our SRTP")
            check(unprotect(skey, ours["srtp"]).startswith("unprotect failed"),
                  "client: the server write key does not")

        # The station as server.
        ours, theirs = against_client(crt, key, fp)
        check(ours is not None and ours.get("result") == "ok", "server: handshake with s_client verified")
        km = keying(theirs)
        check(km is not None and ours.get("keying") == km, "server: our 60 bytes equal openssl's")
        if km and ours and ours.get("srtp"):
            ckey, skey = split(km)
            check(unprotect(skey, ours["srtp"]) == "payload kova-dtls-srtp",
                  "server: libsrtp with the server write key unprotects our SRTP")
            check(unprotect(ckey, ours["srtp"]).startswith("unprotect failed"),
                  "server: the client write key does not")

        # Fingerprint cases, the station as client.
        ours, theirs = against_server(crt, key, other_fp)
        check(ours is not None and ours.get("result", "").startswith("mismatch"),
              "a certificate that is not the SDP's is refused")
        check("alert" in theirs.lower(), "the refused peer gets an alert")
        check(keying(theirs) is None, "no keys with the refused peer")
        ours, _ = against_server(crt, key, fp.upper().replace("SHA-256", "sha-256"))
        check(ours is not None and ours.get("result") == "ok", "an upper-case SDP fingerprint matches")
        cut = fp[:len("sha-256 ") + 20]
        ours, _ = against_server(crt, key, cut)
        check(ours is not None and ours.get("result", "").startswith("mismatch"), "a cut SDP fingerprint does not match")

        # A peer without use_srtp completes DTLS but gives no SRTP keys.
        ours, _ = against_server(crt, key, fp, srtp=False)
        check(ours is not None and ours.get("result") == "no_srtp", "no use_srtp gives no keys")
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
