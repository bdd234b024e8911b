#!/usr/bin/python3
"""kvtool writes a store; the independent reader kvdb_dump.py prints the same
keys and values, and notices a damaged value."""
import os
import subprocess
import sys
import tempfile

SRC = os.environ["KOVA_SOURCE_DIR"]
BIN = os.environ["KOVA_BINARY_DIR"]
KVTOOL = os.path.join(BIN, "tools", "kvtool", "kvtool")
DUMP = os.path.join(SRC, "tools", "kvdb_dump", "kvdb_dump.py")


def kv(d, *args, check=True):
    r = subprocess.run([KVTOOL, "--dir", d] + list(args), capture_output=True, text=True, timeout=60)
    if check and r.returncode != 0:
        raise SystemExit("kvtool %s failed: %s" % (args, r.stderr))
    return r


def dump(d, *extra):
    r = subprocess.run(["/usr/bin/python3", DUMP, d] + list(extra), capture_output=True, text=True, timeout=60)
    return r.returncode, r.stdout.splitlines()


def main():
    with tempfile.TemporaryDirectory() as d:
        values = {
            "foo": "bar",
            "quote": 'pass"word\\with back',
            "spaces": "a value with spaces",
            "long": "x" * 300,
            "gone": "deleted later",
        }
        for k, v in values.items():
            kv(d, "write", k, v)
        kv(d, "write", "foo", "bar2")
        values["foo"] = "bar2"
        kv(d, "delete", "gone")
        del values["gone"]
        listed = kv(d, "list").stdout.split()
        assert sorted(listed) == sorted(values), listed
        for k in listed:
            got = kv(d, "read", k).stdout
            assert got == values[k] + "\n", (k, got)
        assert kv(d, "read", "gone", check=False).returncode == 1

        rc, lines = dump(d)
        assert rc == 0, lines
        assert "header crc ok" in lines, lines
        pairs = dict(l.split(" = ", 1) for l in lines if " = " in l)
        assert pairs == values, pairs

        # A flipped byte inside a live value is reported, not printed as a
        # value (the record of "quote": valid at +0, key at +4, start at +44).
        path = os.path.join(d, "kova_user.db")
        with open(path, "r+b") as f:
            table = f.read(28700)
            at = next(int.from_bytes(table[r + 44:r + 48], "little")
                      for r in range(28, 28700 - 56, 56)
                      if table[r] == 1 and table[r + 4:r + 10] == b"quote\0")
            f.seek(at + 5)
            b = f.read(1)
            f.seek(at + 5)
            f.write(bytes([b[0] ^ 0xFF]))
        rc, lines = dump(d)
        assert rc == 1, lines
        assert any("value crc BAD" in l for l in lines), lines
        bad_files(d)
    print("kvtool and kvdb_dump agree")


def bad_files(d):
    """Damaged or missing files give a clear line and status 1, never a trace."""
    with open(os.path.join(d, "kova_user.db"), "rb") as f:
        good = f.read()
    path = os.path.join(d, "kova_user.db")
    # A record whose stored length is not a whole number of cipher blocks.
    rec0 = bytearray(good)
    rec0[28 + 48:28 + 50] = (17).to_bytes(2, "little")
    cases = [b"", good[:20], good[:100], b"\xff" * 28700, bytes(rec0)]
    for data in cases:
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run(["/usr/bin/python3", DUMP, d], capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, (len(data), r.stdout, r.stderr)
        assert "Traceback" not in r.stderr, r.stderr
    os.remove(os.path.join(d, "kova_enckey.db"))
    r = subprocess.run(["/usr/bin/python3", DUMP, d], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "cannot read" in r.stdout and "Traceback" not in r.stderr, (r.stdout, r.stderr)


if __name__ == "__main__":
    main()
