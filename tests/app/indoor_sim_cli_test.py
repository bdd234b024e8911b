#!/usr/bin/python3
"""indoor_sim encode/decode: golden frames worked out from the line rules
(value + 0x10 per payload byte; checksum = sum of coded bytes 0..8, OR
0x80), and refusals of bad input."""
import subprocess
import sys

sim = sys.argv[1]


# Bounded generously: the machine running the tests may be heavily loaded.
def run(*args):
    p = subprocess.run([sim, *map(str, args)], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout.strip(), p.stderr.strip()


def frame(values):
    coded = [v + 0x10 for v in values]
    return [0x02, *coded, (sum(coded) & 0xFF) | 0x80, 0x03]


failures = []


def check(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


golden = [
    ([27, 56, 12, 10, 8, 5, 30, 0, 0], "02 2B 48 1C 1A 18 15 2E 10 10 A4 03"),
    ([14, 0, 0, 0, 0, 0, 1, 0, 5], "02 1E 10 10 10 10 10 11 10 15 A4 03"),
    ([1, 128, 2, 50, 49, 54, 1, 0, 5], "02 11 90 12 42 41 46 11 10 15 B2 03"),
    ([55, 3, 15, 10, 0, 0, 0, 0, 0], "02 47 13 1F 1A 10 10 10 10 10 E3 03"),
    ([0, 0, 0, 0, 0, 0, 0, 0, 0], "02 10 10 10 10 10 10 10 10 10 90 03"),
    ([4, 1, 0, 0, 0, 0, 0, 0, 3], "02 14 11 10 10 10 10 10 10 13 98 03"),
    ([239] * 9, "02 FF FF FF FF FF FF FF FF FF F7 03"),
]
for values, want in golden:
    check(f"python frame {values}", " ".join(f"{b:02X}" for b in frame(values)), want)
    rc, out, _ = run("encode", *values)
    check(f"encode {values}", (rc, out), (0, want))
    rc, out, _ = run("decode", *want.split())
    check(f"decode {want}", (rc, out.split(" (")[0]), (0, "cmd %d values %s" % (values[0], " ".join(map(str, values[1:])))))

rc, out, _ = run("decode", *"02 2B 48 1C 1A 18 15 2E 10 10 A4 03".split())
check("time frame shown as a date", out.endswith("(time) 2026-12-10 08:05:30"), True)
rc, out, _ = run("decode", *"02 47 13 1F 1A 10 10 10 10 10 E3 03".split())
check("access-point name shown", out.endswith("Velmorise-3FA0"), True)

refused = [
    ("02 2B 48 1C 1A 18 15 2E 10 10 A5 03", "checksum mismatch"),
    ("00 2B 48 1C 1A 18 15 2E 10 10 A4 03", "byte 0 is not the start mark 02"),
    ("02 2B 48 1C 1A 18 15 2E 10 10 A4 00", "byte 11 is not the end mark 03"),
    ("02 2B 03 1C 1A 18 15 2E 10 10 A4 03", "a frame mark (02 or 03) among the payload bytes"),
]
for bytes_, why in refused:
    rc, out, _ = run("decode", *bytes_.split())
    check(f"decode {bytes_}", (rc, out), (1, "refused: " + why))

bad_usage = [
    ("encode", 1, 2, 3),                       # too few values
    ("encode", 240, 0, 0, 0, 0, 0, 0, 0, 0),   # value out of range
    ("encode", -1, 0, 0, 0, 0, 0, 0, 0, 0),
    ("encode", "x", 0, 0, 0, 0, 0, 0, 0, 0),
    ("decode", "02", "2B"),                    # too few bytes
    ("decode", *["02"] * 11, "1FF"),           # not a byte
    ("decode", *["zz"] * 12),
    ("nothing",),
]
for args in bad_usage:
    rc, out, err = run(*args)
    check(f"usage {args}", (rc, out == "", err != ""), (2, True, True))



def line_session():
    """indoor_sim run on a serial device given with --port (a pseudo-terminal
    the test holds): commands from the command line go out once each, in
    order, then the script waits for the station's time frame; a frame with
    a bad checksum and stray bytes are reported, not taken."""
    import os
    import select
    import tempfile
    import time
    master, slave = os.openpty()
    script = tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False)
    script.write("expect 27 30000\n")
    script.close()
    p = subprocess.Popen([sim, "run", "--port", os.ttyname(slave), "--send", "4 1 0 0 0 0 0 0 3", "--send", "28",
                          "--script", script.name, "--exit-after-script"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        got = b""
        deadline = time.monotonic() + 60
        while len(got) < 24 and time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                got += os.read(master, 64)
        check("--send frames on the line", " ".join(f"{b:02X}" for b in got),
              "02 14 11 10 10 10 10 10 10 13 98 03 02 2C 10 10 10 10 10 10 10 10 AC 03")
        # Noise, a frame whose checksum is off by one, then the time frame.
        os.write(master, bytes.fromhex("55 AA 02 2B 48 1C 1A 18 15 2E 10 10 A5 03 02 2B 48 1C 1A 18 15 2E 10 10 A4 03"))
        out, _ = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, _ = p.communicate(timeout=10)
        check("indoor_sim run ends after its script", False, True)
    finally:
        os.close(master)
        os.close(slave)
        os.unlink(script.name)
    check("run exit status", p.returncode, 0)
    for want in ("tx cmd 4 values 1 0 0 0 0 0 0 3 [02 14 11 10 10 10 10 10 10 13 98 03]",
                 "rx ignored 55 AA",
                 "rx dropped (checksum mismatch) [02 2B 48 1C 1A 18 15 2E 10 10 A5 03]",
                 "rx cmd 27 values 56 12 10 8 5 30 0 0 (time) 2026-12-10 08:05:30",
                 "expect 27: ok"):
        check(f"run output has {want!r}", want in out, True)


line_session()

if failures:
    print("\n".join(failures))
    sys.exit(1)
print(f"indoor_sim encode/decode: {len(golden)} golden frames, {len(refused)} refusals, {len(bad_usage)} bad uses: ok")
