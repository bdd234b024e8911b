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

        # A flipped byte inside a value is reported, not printed as a value.
        path = os.path.join(d, "kova_user.db")
        with open(path, "r+b") as f:
            f.seek(28700 + 5)
            b = f.read(1)
            f.seek(28700 + 5)
            f.write(bytes([b[0] ^ 0xFF]))
        rc, lines = dump(d)
        assert rc == 1, lines
        assert any("value crc BAD" in l for l in lines), lines
    print("kvtool and kvdb_dump agree")


if __name__ == "__main__":
    main()
