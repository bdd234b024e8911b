"""Secrets in the logs a station run left, at any length and in part.

Besides every secret value of eight characters or more anywhere in a line
(tools/demo/scenario.py's scan), a line is taken for a leak when
- it names a secret (its stored name, or "passwd"/"pwd" for a password)
  and one of the next few words is the secret whole or begins with two or
  more of its characters followed by a mask ("ad******"), or with four or
  more of them;
- it carries an ICE password ("ice-pwd:", "icePassword") that is not
  masked, whoever's it is;
- it carries the firmware's digest, which is keyed with the device secret
  (the digest the cloud gives for the image the run offered).
"""
import glob
import hashlib
import hmac
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "demo"))
import board_run as br  # noqa: E402
import scenario  # noqa: E402

# How many words after a secret's name are looked at.
WORDS_AFTER_NAME = 4
# Characters a log line masks with.
MASK = "*"
# The shortest unmasked start of a secret taken for a partial print.
UNMASKED_PART = 4
WORD = re.compile(r"[^\s,;:=\[\](){}<>\"'|/\\]+")
ICE_PASSWORD = re.compile(r"(?i)ice[-_]?(?:pwd|password)[\"']?\s*[:=]\s*[\"']?([^\s\"',;}\\]*)")


def name_words(name):
    """The words a log line may name a stored value by."""
    snake = re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()
    words = {name.lower(), snake}
    if "password" in name.lower() or "passwd" in name.lower():
        words |= {"password", "passwd", "pwd"}
    return words


def firmware_digests(state, firmware):
    """{digest: what}: the digest the cloud gives each device for the
    firmware file (upper-case hexadecimal, keyed with its secret)."""
    out = {}
    if not firmware or not os.path.exists(firmware):
        return out
    with open(firmware, "rb") as f:
        sha = hashlib.sha256(f.read()).hexdigest().upper()
    for dev_id, dev in br.devices(state).items():
        if isinstance(dev, dict) and dev.get("secKey"):
            out[hmac.new(dev["secKey"].encode(), sha.encode(), hashlib.sha256).hexdigest().upper()] = \
                "firmware digest for %s" % dev_id
    return out


def named_secrets(state, digests):
    """[(value, names, what)]: every secret-named string the cloud emulator
    holds, whatever its length, the P2P keys and the firmware digests."""
    sys.path.insert(0, os.path.join(scenario.SOURCE, "tools/cloud"))
    from cloudemu import api
    out = []
    for path in glob.glob(os.path.join(state, "*.json")):
        for k, v in scenario.secret_members(br.read_json(path)):
            if len(v) >= 2:
                out.append((v, name_words(k), "%s %s" % (os.path.basename(path), k)))
    for k, v in api.P2P_CONFIG.items():
        if isinstance(v, str) and len(v) >= 2:
            out.append((v, name_words(k), "P2P %s" % k))
    out += [(d, {"hmac"}, what) for d, what in digests.items()]
    return out


def partial_print(word, value):
    """True when word shows the secret whole or its start."""
    core = word.rstrip(MASK)
    if len(core) < 2 or not value.startswith(core):
        return False
    return core == value or core != word or len(core) >= UNMASKED_PART


def line_leaks(line, whole, named):
    """What the line gives away: a list of texts. whole: {value: what}
    looked for anywhere; named: [(value, names, what)] looked for after
    their names."""
    found = ["%s, whole" % what for value, what in whole.items() if value in line or value.lower() in line]
    low = line.lower()
    for value, names, what in named:
        for name in names:
            at = low.find(name)
            while at >= 0:
                words = WORD.findall(line[at + len(name):])[:WORDS_AFTER_NAME]
                if any(partial_print(w, value) for w in words):
                    found.append("%s, after \"%s\"" % (what, name))
                    break
                at = low.find(name, at + 1)
            else:
                continue
            break
    for m in ICE_PASSWORD.finditer(line):
        if m.group(1).strip(MASK):
            found.append("an ICE password (%d characters) unmasked" % len(m.group(1)))
    return found


def leaks(root, state, firmware=None):
    """Every leak in every log the station wrote: "file:line: what"."""
    digests = firmware_digests(state, firmware)
    whole = dict(scenario.known_secrets(state), **digests)
    named = named_secrets(state, digests)
    out = []
    for path in scenario.station_logs(root):
        text = br.read(path, "rb").decode("utf-8", errors="replace")
        for n, line in enumerate(text.split("\n"), 1):
            for what in line_leaks(line, whole, named):
                out.append("%s:%d: %s" % (os.path.relpath(path, root), n, what))
    return out
