"""Shared by the tests of the source checks (scripts/check-seam,
scripts/check-cloexec): each check runs on a tree and must flag exactly the
planted lines of code that break its rule."""
import os
import subprocess

SRC = os.environ.get('KOVA_SOURCE_DIR') or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def run(check, root):
    """The check's exit code and output on the tree at root."""
    p = subprocess.run([check, '--root', root], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


def plant_cases(check, tmp, cases, failures):
    """Plants each (line of code, flagged?) case alone in app/src/planted.cc
    under tmp and checks that the check flags it at its line, or passes it.
    Returns the planted file's path."""
    os.makedirs(os.path.join(tmp, 'app', 'src'), exist_ok=True)
    planted = os.path.join(tmp, 'app', 'src', 'planted.cc')
    for line, flagged in cases:
        with open(planted, 'w') as f:
            f.write('// planted\n#include <unistd.h>\nvoid f() {\n    %s\n}\n' % line)
        code, out = run(check, tmp)
        if flagged and (code != 1 or 'app/src/planted.cc:4:' not in out):
            failures.append('not caught: %s\n%s' % (line, out))
        if not flagged and code != 0:
            failures.append('wrongly flagged: %s\n%s' % (line, out))
    return planted
