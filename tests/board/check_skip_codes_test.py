#!/usr/bin/python3
"""Every script test that can skip (exit 77 with a line "skip: WHY") has
CTest's skip return code 77, so that CTest reports it skipped, not failed.
A script can skip when it exits 77 itself or calls a function of a module
it imports (beside it, in tests/common or tests/interop) that does. The
test reads the tests and their properties from the build tree's
`ctest --show-only=json-v1`."""
import ast
import json
import os
import re
import subprocess
import sys

SRC = os.environ.get("KOVA_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KOVA_BINARY_DIR")
SKIP = 77
MODULE_DIRS = [os.path.join(SRC, "tests", "common"), os.path.join(SRC, "tests", "interop")]


def _int_of(node, names):
    """The integer a node stands for: a literal or a module-level name."""
    if isinstance(node, ast.Constant) and isinstance(node.value, int):
        return node.value
    if isinstance(node, ast.Name):
        return names.get(node.id)
    return None


def _constants(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and isinstance(node.value, ast.Constant) and isinstance(node.value.value, int):
            for t in node.targets:
                if isinstance(t, ast.Name):
                    names[t.id] = node.value.value
    return names


def _exits_skip(node, names):
    """Whether a subtree holds sys.exit(77), exit(77), raise SystemExit(77),
    os._exit(77) or a return of 77 from a main."""
    for n in ast.walk(node):
        if isinstance(n, ast.Call) and n.args:
            f = n.func
            fname = f.attr if isinstance(f, ast.Attribute) else f.id if isinstance(f, ast.Name) else ""
            if fname in ("exit", "_exit", "SystemExit") and _int_of(n.args[0], names) == SKIP:
                return True
        if isinstance(n, ast.Return) and n.value is not None and _int_of(n.value, names) == SKIP:
            return True
    return False


def _called_names(tree):
    out = set()
    for n in ast.walk(tree):
        if isinstance(n, ast.Call):
            f = n.func
            out.add(f.attr if isinstance(f, ast.Attribute) else f.id if isinstance(f, ast.Name) else "")
    return out


def _imported(tree):
    out = set()
    for n in ast.walk(tree):
        if isinstance(n, ast.Import):
            out.update(a.name.split(".")[0] for a in n.names)
        elif isinstance(n, ast.ImportFrom) and n.module and not n.level:
            out.add(n.module.split(".")[0])
    return out


def _skipping_functions(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    names = _constants(tree)
    return {n.name for n in ast.walk(tree) if isinstance(n, ast.FunctionDef) and _exits_skip(n, names)}


def _module_path(mod, here):
    for d in [here] + MODULE_DIRS:
        p = os.path.join(d, mod + ".py")
        if os.path.isfile(p):
            return p
    return None


def python_may_skip(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    names = _constants(tree)
    # Constants taken from a module beside it (from interop_run import SKIP).
    for n in ast.walk(tree):
        if isinstance(n, ast.ImportFrom) and n.module and not n.level:
            p = _module_path(n.module, os.path.dirname(path))
            if p:
                with open(p, encoding="utf-8") as f:
                    theirs = _constants(ast.parse(f.read(), p))
                for a in n.names:
                    if a.name in theirs:
                        names[a.asname or a.name] = theirs[a.name]
    if _exits_skip(tree, names):
        return True
    calls = _called_names(tree)
    for mod in _imported(tree):
        p = _module_path(mod, os.path.dirname(path))
        if p and _skipping_functions(p) & calls:
            return True
    return False


def shell_may_skip(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return any(re.search(r"\bexit\s+77\b", line.split("#")[0]) for line in f)


def script_of(command):
    for arg in command[1:]:
        if os.path.isfile(arg) and (arg.endswith((".py", ".sh")) or arg.startswith(SRC + os.sep)):
            return arg
    return None


def may_skip(path):
    with open(path, "rb") as f:
        head = f.readline()
    if path.endswith(".py") or b"python" in head:
        return python_may_skip(path)
    return shell_may_skip(path)


def main():
    failures = []
    # The checker itself on small scripts: each line is (source, may skip).
    import tempfile
    cases = [
        ("import sys\nsys.exit(77)\n", True),
        ("SKIP = 77\nimport sys\nsys.exit(SKIP)\n", True),
        ("raise SystemExit(77)\n", True),
        ("import sys\nsys.exit(1)\n", False),
        ("from station import station_ca_or_skip\nstation_ca_or_skip('b')\n", True),
        ("from station import check\ncheck('a', True)\n", False),
        ("from interop_run import SKIP\ndef main():\n    return SKIP\n", True),
    ]
    with tempfile.TemporaryDirectory() as d:
        for i, (text, want) in enumerate(cases):
            p = os.path.join(d, f"case{i}.py")
            with open(p, "w", encoding="utf-8") as f:
                f.write(text)
            if python_may_skip(p) != want:
                failures.append(f"checker: {text!r} may skip: want {want}")
    if not BUILD:
        print("FAIL: KOVA_BINARY_DIR is not set")
        return 1
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=BUILD, capture_output=True, text=True,
                         timeout=120, check=True).stdout
    tests = json.loads(out)["tests"]
    seen = 0
    for t in tests:
        script = script_of(t.get("command") or [])
        if not script:
            continue
        seen += 1
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if may_skip(script) and props.get("SKIP_RETURN_CODE") != SKIP:
            failures.append(f"{t['name']}: {os.path.relpath(script, SRC)} can exit {SKIP} (skip) "
                            f"but the test has no SKIP_RETURN_CODE {SKIP} (kova_test_may_skip)")
    if seen < 10:
        failures.append(f"only {seen} script tests found in {BUILD}")
    for f in failures:
        print("FAIL:", f)
    print(f"{seen} script tests checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
