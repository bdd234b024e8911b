#!/usr/bin/python3
"""The station program on a fresh host-board root, with indoor_sim holding
the far end of its serial line: the start-up order, the integrity check's
exits, the hello frame, and received frames (good, noisy, malformed) handed
to the command table."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

app, sim, lay_root = sys.argv[1:4]
failures = []


def check(what, ok, detail=""):
    if not ok:
        failures.append(f"{what} {detail}".rstrip())


def make_root(tmp, name, md5_list):
    root = os.path.join(tmp, name)
    subprocess.run([lay_root, root], check=True, timeout=30)
    # The kernel makes gpioN/ on export; the board has these lines.
    for g in (17, 54, 55, 56, 57, 58, 59):
        os.makedirs(os.path.join(root, f"sys/class/gpio/gpio{g}"), exist_ok=True)
    os.makedirs(os.path.join(root, "customer"), exist_ok=True)
    listing = os.path.join(root, "customer/StationMD5")
    if md5_list is None:
        if os.path.exists(listing):
            os.remove(listing)  # the laid root has a list; this case has none
    else:
        with open(listing, "w") as f:
            f.write(md5_list)
    return root


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def strip_colour(text):
    return re.sub(r"\x1b\[[0-9;]*m", "", text)


# Arguments of any kind change nothing; the runs below pass some.
ODD_ARGS = ["--help", "-v", "--root", "/tmp", "0"]


def start_app(root, args=()):
    env = dict(os.environ, KOVA_BOARD_ROOT=root)
    log = open(os.path.join(root, "run/app.log"), "w")
    return subprocess.Popen([app, *args], env=env, stdout=log, stderr=subprocess.STDOUT), log


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(timeout=10)


GPIO_LINES = (
    [f"echo {g} > /sys/class/gpio/export" for g in (17, 54, 55, 56, 57, 58, 59)]
    + [f"echo in > /sys/class/gpio/gpio{g}/direction" for g in range(54, 60)]
    + ["echo out > /sys/class/gpio/gpio17/direction", "echo 1 > /sys/class/gpio/gpio17/value"]
)

STEP_NAMES = ["GPIO_SetValue", "CheckApplicationMD5", "NetworkBringUp", "Mp4Init", "SysInit",
              "SetVideoDynamicsInfo", "VideoInit", "AudioInit", "CardPlugEventThreadStart"]


def normal_start(tmp):
    root = make_root(tmp, "ok", "")  # an empty list checks nothing and passes
    script = os.path.join(tmp, "indoor.txt")
    with open(script, "w") as f:
        f.write("expect 14 120000\n"      # the hello frame once the loop runs
                "expect 1 120000\n"       # a silent line is re-opened: status answer
                "0 0 0\n"                # status request
                "raw 55 AA 02 14 11 03\n"  # noise and a short frame
                "raw 02 14 11 10 10 10 10 10 10 13 99 03\n"  # bad checksum
                "28\n"                   # time request: offline, no answer
                "54\n"                   # access-point name request
                "expect 55 60000\n"
                "sleep 500\n")
    # A factory reset that a power cut stopped after its mark was written,
    # before the indoor unit was told: this start finishes it before any
    # setting is read, and tells the unit once the line is up.
    with open(os.path.join(root, "DeviceInfo/FactoryReset.pending"), "w") as f:
        f.write("1\n")
    with open(os.path.join(root, "etc/wpa.conf"), "w") as f:
        f.write('network={\nssid="HomeNet"\npsk="homepass1"\n}\n')
    with open(os.path.join(root, "DeviceInfo/Channel.conf"), "w") as f:
        f.write("A\n")
    sim_log = open(os.path.join(tmp, "indoor.log"), "w")
    simp = subprocess.Popen([sim, "run", "--root", root, "--script", script, "--exit-after-script"],
                            stdout=sim_log, stderr=subprocess.STDOUT)
    appp = None
    try:
        link = os.path.join(root, "dev/ttyS2")
        for _ in range(100):
            if os.path.islink(link):
                break
            time.sleep(0.05)
        check("indoor_sim links the line", os.path.islink(link))
        appp, app_log = start_app(root, ODD_ARGS)
        try:
            simp.wait(timeout=300)
        except subprocess.TimeoutExpired:
            check("indoor_sim script ends", False)
        check("indoor_sim script succeeds", simp.returncode == 0, f"(status {simp.returncode})")
        check("station keeps running", appp.poll() is None, f"(status {appp.poll()})")
    finally:
        stop(simp)
        if appp:
            stop(appp)
            app_log.close()
        sim_log.close()
    out = strip_colour(read(os.path.join(root, "run/app.log")))
    indoor = read(os.path.join(tmp, "indoor.log"))
    commands = read(os.path.join(root, "run/commands.log")).splitlines()

    check("GPIO set-up, then the integrity check", commands[:16] == GPIO_LINES + ["md5sum -c /customer/StationMD5"],
          f"\n{commands[:16]}")
    check("integrity check passes", "[CheckApplicationMD5] MD5 Check Success" in out)
    wiped = commands.index("rm /DeviceInfo/Channel.conf") if "rm /DeviceInfo/Channel.conf" in commands else -1
    network = [i for i, c in enumerate(commands) if c.startswith(("ifconfig", "udhcpc", "insmod"))]
    check("the reset a power cut stopped is finished before the network is brought up",
          "factory reset cut short: its wipe is finished now" in out and 0 <= wiped < min(network, default=-1),
          f"\n{commands[:40]}")
    for left in ("etc/wpa.conf", "DeviceInfo/Channel.conf", "DeviceInfo/FactoryReset.pending"):
        check(f"the finished reset left no {left}", not os.path.exists(os.path.join(root, left)))
    positions = [out.find(f"[{n}]") for n in STEP_NAMES]
    shown = [p for p in positions if p >= 0]
    check("start-up steps in order", shown == sorted(shown) and len(shown) >= 2, f"{positions}")
    check("3A framework started with the processing channel",
          "CUS3A ver : Module misc_cus3a version: build_time.20200902123909" in out)
    check("3A_Proc serves frame events", "[Cus3A_ProcRoutine] first frame event, channels 0x1" in out, f"\n{out}")
    for thread in ("ProcessTalkData", "TimeTaskThread"):
        check(f"{thread} started", re.search(rf"\[{thread}\] PID = \d+", out) is not None)
    # The laid board is wired (cable in): hello and status say so.
    # The version digits ('2', '1', '6') are 0 until the SDK start thread,
    # started last, has filled its record: the hello frame may go before.
    hello = re.compile(r"rx cmd 14 values 1 0 (0 0 0|50 49 54) 1 0 5 \(hello\)")
    check("indoor unit got the hello frame once", len(hello.findall(indoor)) == 1, f"\n{indoor}")
    status = "rx cmd 1 values 128 0 50 49 54 1 0 5 (status) [02 11 90 10 42 41 46 11 10 15 B0 03]"
    check("silent line re-opened once, status request answered once",
          indoor.count(status) == 2 and out.count("RecFail") == 1, f"\n{indoor}")
    ap_name = "rx cmd 55 values 0 0 0 0 0 0 0 0 (access-point name) Velmorise-0000"
    check("access-point name request answered", indoor.count(ap_name) == 1 and "--->SSID 0 0" in out, f"\n{indoor}")
    # The laid board's card is mounted and announced once, whenever the card
    # thread gets to it (tests/app/station_card_upgrade_test.py waits for it).
    # (Its version digits too are 0 when it goes before the SDK record is
    # filled.)
    card_in = re.compile(r"rx cmd 32 values 1 0 (0 0 0|50 49 54) 0 0 5 \(card in/out\)")
    cards = len(card_in.findall(indoor))
    check("the card announced at most once", cards <= 1, f"\n{indoor}")
    reset_end = re.compile(r"rx cmd 3 values 0 0 (0 0 0|50 49 54) 0 0 5 ")
    ends = [m.start() for m in reset_end.finditer(indoor)]
    hellos = [m.start() for m in hello.finditer(indoor)]
    check("the indoor unit told the reset's end once, after the hello",
          len(ends) == 1 and hellos and hellos[0] < ends[0], f"\n{indoor}")
    check("the reset's end is no longer owed", not os.path.exists(os.path.join(root, "DeviceInfo/FactoryReset.untold")))
    check("nothing else sent (offline: no time frame)", indoor.count("rx ") - cards == 5, f"\n{indoor}")
    check("short frame dropped with a log line",
          "frame dropped: frame with fewer than 10 payload bytes" in out, f"\n{out}")
    check("bad frame dropped with a log line", "frame dropped: checksum mismatch" in out)
    check("noise counted", "2 bytes outside frames ignored" in out)
    check("the stopped station leaves no message queue", not station_queues(appp.pid), str(station_queues(appp.pid)))


def station_queues(pid):
    """Message queues under the host board's key base of a station's pid."""
    base = 0x4B000000 | ((pid & 0xFFFF) << 8)
    left = []
    for line in read("/proc/sysvipc/msg").splitlines()[1:]:
        fields = line.split()
        if fields and base + 123 <= int(fields[0]) <= base + 129:
            left.append(fields[0])
    return left


def failed_check(tmp, name, md5_list, message, args=()):
    root = make_root(tmp, name, md5_list)
    appp, log = start_app(root, args)
    try:
        status = appp.wait(timeout=30)
    except subprocess.TimeoutExpired:
        status = None
    finally:
        stop(appp)
        log.close()
    out = strip_colour(read(os.path.join(root, "run/app.log")))
    commands = read(os.path.join(root, "run/commands.log")).splitlines()
    check(f"{name}: the program ends with status 0", status == 0, f"(status {status})")
    check(f"{name}: says why", f"[CheckApplicationMD5] {message}" in out, f"\n{out}")
    want = GPIO_LINES + (["md5sum -c /customer/StationMD5"] if md5_list is not None else [])
    check(f"{name}: only GPIO set-up ran before", commands == want, f"\n{commands}")
    check(f"{name}: nothing else started", "ProcessTalkData" not in out and "NetworkBringUp" not in out)
    check(f"{name}: serial line untouched", "HiSerial" not in out)


tmp = tempfile.mkdtemp(prefix="kova-startup-")
try:
    normal_start(tmp)
    failed_check(tmp, "no-list", None, "MD5 Check Fail, StationMD5 no exist")
    failed_check(tmp, "failed-file", "d41d8cd98f00b204e9800998ecf8427e  /customer/not-installed\n",
                 "MD5 Check Fail", ODD_ARGS)
finally:
    shutil.rmtree(tmp, ignore_errors=True)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("station start-up: ok")
