"""The doorbell notifications a station sent to its cloud, with their
pictures from the emulator's object storage."""
import json
import os

from .cloud import Deadline, Failure, say

JPEG = b"\xff\xd8"


def parse_notifications(lines):
    """The notifications of `cloud_emu events` lines: (time, type, picture
    file name or None, the data). Lines that are not notifications are
    passed over."""
    out = []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        data = entry.get("data") if isinstance(entry, dict) else None
        if not isinstance(data, dict):
            continue
        when = data.get("time", entry.get("t"))
        try:
            when = int(when)
        except (TypeError, ValueError):
            when = None
        name = data.get("filename")
        name = os.path.basename(name) if isinstance(name, str) and name.strip("./") else None
        out.append({"time": when, "type": data.get("etype"), "file": name, "data": data})
    return out


def find_object(objects, name):
    """The newest stored object whose key ends with /NAME, or None."""
    found = None
    for o in objects:
        key = o.get("key") if isinstance(o, dict) else None
        if isinstance(key, str) and (key == name or key.endswith("/" + name)):
            found = key
    return found


def _objects(cloud, deadline):
    out = []
    for line in cloud.emu("objects", timeout=max(1.0, deadline.left())).splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            continue
    return out


def _fetch(cloud, key, dev_id, path, deadline):
    """The picture into path, decrypted with the device's picture key when
    it is stored encrypted; False when it cannot be had."""
    cloud.emu("objects", "--get", key, "--out", path, timeout=max(1.0, deadline.left()))
    with open(path, "rb") as f:
        head = f.read(2)
    if head == JPEG:
        return True
    os.unlink(path)
    cloud.emu("objects", "--get", key, "--decrypt", dev_id, "--out", path, timeout=max(1.0, deadline.left()),
              check=False)
    try:
        with open(path, "rb") as f:
            return f.read(2) == JPEG
    except OSError:
        return False


def events(cloud, args):
    deadline = Deadline(args.timeout)
    dev_id, _ = cloud.pick_device(args.dev)
    notes = parse_notifications(cloud.emu("events", dev_id, timeout=max(1.0, deadline.left())).splitlines())
    objects = _objects(cloud, deadline) if notes else []
    if args.out_dir:
        os.makedirs(args.out_dir, exist_ok=True)
    out = []
    for n in notes:
        key = find_object(objects, n["file"]) if n["file"] else None
        picture = None
        if key and args.out_dir:
            path = os.path.abspath(os.path.join(args.out_dir, n["file"]))
            if _fetch(cloud, key, dev_id, path, deadline):
                picture = path
            else:
                say("the picture %s does not decrypt to a JPEG" % key)
        out.append({"time": n["time"], "type": n["type"], "picture": picture, "object": key,
                    "edata": n["data"].get("edata")})
        say("%s at %s: %s" % (n["type"], n["time"], picture or key or "no picture stored"))
    if not out:
        say("no notification from %s yet" % dev_id)
    return {"dev": dev_id, "events": out}
