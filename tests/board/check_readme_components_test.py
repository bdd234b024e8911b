#!/usr/bin/python3
"""scripts/check-boundaries compares the README's components table with the
tree: on a tiny tree of two libraries it passes when the table matches and
names the row at fault for a missing row, an extra row, a wrong or missing
header, a wrong library, a note naming no header and a missing table; on
the real tree it passes."""
import os
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get('KOVA_SOURCE_DIR') or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SRC, 'scripts', 'check-boundaries')

TREE = {
    'lib_a/CMakeLists.txt': 'kova_add_library(kova_platform DIRS ${CMAKE_CURRENT_SOURCE_DIR})\n',
    'lib_a/alpha/include/alpha.h': '#pragma once\n',
    'lib_a/alpha/include/sub/alpha_more.h': '#pragma once\n',
    'lib_a/alpha/src/alpha.cc': '#include "alpha.h"\n',
    'lib_a/alpha/src/alpha_test_hooks.h': '#pragma once\n',
    'lib_a/beta/include/beta.h': '#pragma once\n',
    'lib_a/beta/src/beta.cc': '#include "beta.h"\n',
    'lib_a/gamma/src/gamma.cc': '// a component without public headers\n',
    'prog/CMakeLists.txt': 'kova_add_library(kova_app DIRS ${CMAKE_CURRENT_SOURCE_DIR}/include src LINKS kova_platform)\n',
    'prog/include/prog.h': '#pragma once\n',
    'prog/src/prog.cc': '#include "prog.h"\n#include "alpha.h"\n',
    'dev/CMakeLists.txt': 'add_library(kova_board STATIC x.cc)\n',
    'dev/include/dev/dev.h': '#pragma once\n',
    'dev/src/dev.cc': '#include "dev/dev.h"\n',
}

ROWS = [
    '| `dev/` | `kova_board` | `dev/dev.h` |',
    '| `lib_a/alpha/` | `kova_platform` | `alpha.h`, `sub/alpha_more.h` (tests: `alpha_test_hooks.h`) |',
    '| `lib_a/beta/` | `kova_platform` | `beta.h` |',
    '| `prog/` | `kova_app` | `prog.h` |',
]


def readme(rows):
    return ('# A station\n\n## Layout\n\n| folder | what |\n|---|---|\n| `prog/` | the program |\n\n'
            '### Components and their public headers\n\nText.\n\n'
            '| component | library | public headers (`include/`) |\n|---|---|---|\n' + '\n'.join(rows) +
            '\n\nBuilds: more text.\n')


# (what is wrong, rows of the table (None: no table), texts the report must hold)
CASES = [
    ('missing row', [r for r in ROWS if 'beta' not in r],
     ['missing row for component lib_a/beta/; it would read: | `lib_a/beta/` | `kova_platform` | `beta.h` |']),
    ('extra row', ROWS + ['| `lib_a/delta/` | `kova_platform` | `delta.h` |'],
     ['README.md:19: lib_a/delta/: extra row, not a component']),
    ('wrong header', [r.replace('`beta.h`', '`beta_api.h`') for r in ROWS],
     ['lib_a/beta/: missing public header(s) `beta.h`', 'lib_a/beta/: header(s) `beta_api.h` not in lib_a/beta/include/']),
    ('header missing from a row', [r.replace(', `sub/alpha_more.h`', '') for r in ROWS],
     ['README.md:16: lib_a/alpha/: missing public header(s) `sub/alpha_more.h`']),
    ('wrong library', [r.replace('`kova_app`', '`kova_ipc`') for r in ROWS],
     ['prog/: library `kova_ipc`, but the CMake files make it part of `kova_app`']),
    ('note naming no header', [r.replace('alpha_test_hooks.h', 'alpha_hooks.h') for r in ROWS],
     ['lib_a/alpha/: noted header `alpha_hooks.h` is not a header of lib_a/alpha/ outside include/']),
    ('row twice', ROWS + [ROWS[0]], ['dev/: a second row (the first is line 15)']),
    ('headers on a component without include/', ROWS + ['| `lib_a/gamma/` | `kova_platform` | `gamma.h` |'],
     ['lib_a/gamma/: header(s) `gamma.h` not in lib_a/gamma/include/']),
    ('no table', None, ['README.md: no section "Components and their public headers"']),
]


def run(root):
    p = subprocess.run([CHECK, '--root', root], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout + p.stderr


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def main():
    failures = []
    code, out = run(SRC)
    if code != 0:
        failures.append('the tree does not pass:\n' + out)

    tmp = tempfile.mkdtemp(prefix='kova-readme-table-')
    try:
        for rel, text in TREE.items():
            write(os.path.join(tmp, rel), text)
        # The matching table, and a component without include/ listed with no header.
        for rows in (ROWS, ROWS + ['| `lib_a/gamma/` | `kova_platform` | none |']):
            write(os.path.join(tmp, 'README.md'), readme(rows))
            code, out = run(tmp)
            if code != 0:
                failures.append('the matching table is refused:\n' + out)
        for what, rows, wants in CASES:
            write(os.path.join(tmp, 'README.md'), '# A station\n' if rows is None else readme(rows))
            code, out = run(tmp)
            missing = [w for w in wants if w not in out]
            if code != 1 or missing:
                failures.append('%s: status %d, report lacks %s:\n%s' % (what, code, missing, out))
        # A public header added to the tree without its row.
        write(os.path.join(tmp, 'README.md'), readme(ROWS))
        write(os.path.join(tmp, 'prog/include/prog_more.h'), '#pragma once\n')
        code, out = run(tmp)
        if code != 1 or 'prog/: missing public header(s) `prog_more.h`' not in out:
            failures.append('a new public header is not caught:\n' + out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for f in failures:
        print('FAIL: ' + f)
    print('%d cases, %d failures' % (len(CASES) + 4, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
