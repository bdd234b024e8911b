#!/usr/bin/python3
"""scripts/check-cloexec: passes on the tree, and in a temporary copy
catches every descriptor made without close-on-exec while leaving the
close-on-exec forms, texts, comments and members of other objects alone."""
import os
import shutil
import sys
import tempfile

from source_check import SRC, plant_cases, run

CHECK = os.path.join(SRC, 'scripts', 'check-cloexec')

# (line of code, flagged?)
CASES = [
    ('int s = socket(AF_INET, SOCK_DGRAM, 0);', True),
    ('int s = ::socket(AF_INET,\n        SOCK_STREAM, 0);', True),
    ('int c = accept(s, nullptr, nullptr);', True),
    ('int c = accept4(s, nullptr, nullptr, SOCK_NONBLOCK);', True),
    ('int fd = ::open(path, O_RDONLY);', True),
    ('int fd = open("/dev/mi_sys", O_RDWR | O_NONBLOCK);', True),
    ('FILE *f = fopen(path, "rb");', True),
    ('FILE *f = std::fopen(path, mode);', True),
    ('pipe(fds);', True),
    ('pipe2(fds, O_NONBLOCK);', True),
    ('int e = eventfd(0, EFD_NONBLOCK);', True),
    ('int t = timerfd_create(CLOCK_MONOTONIC, 0);', True),
    ('int p = epoll_create(4);', True),
    ('int d = dup(fd);', True),
    ('dup2(a, b);', True),
    ('int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);', False),
    ('int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);', False),
    ('int fd = ::open(path, O_RDONLY | O_CLOEXEC);', False),
    ('FILE *f = fopen(path, "rbe");', False),
    ('pipe2(fds, O_CLOEXEC);', False),
    ('int e = eventfd(0, EFD_CLOEXEC);', False),
    ('int t = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);', False),
    ('int p = epoll_create1(EPOLL_CLOEXEC);', False),
    ('FILE *f = board_fopen(path, "r");', False),
    ('int fd = board_open(path, O_RDONLY);', False),
    ('void *f = ops().open(path, "rb");', False),
    ('size_t at = open(type);', False),
    ('const char *t = "socket(1, 2, 3) pipe(x)";', False),
    ('// fopen(path, "r") in a comment', False),
]


def main():
    failures = []
    code, out = run(CHECK, SRC)
    if code != 0:
        failures.append('the tree does not pass:\n' + out)
    tmp = tempfile.mkdtemp(prefix='kova-cloexec-')
    try:
        os.makedirs(os.path.join(tmp, 'app', 'src'))
        os.makedirs(os.path.join(tmp, 'tests', 'x'))
        with open(os.path.join(tmp, 'tests/x/ok.cc'), 'w') as f:
            f.write('void f() { pipe(p); fopen("a", "r"); }\n')
        code, out = run(CHECK, tmp)
        if code != 0:
            failures.append('calls inside tests/ were flagged:\n' + out)
        plant_cases(CHECK, tmp, CASES, failures)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print('FAIL: ' + f)
    print('%d cases, %d failures' % (len(CASES) + 2, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
