#!/usr/bin/python3
"""scripts/check-seam: passes on the tree, and in a temporary copy catches
every planted direct call while leaving texts, comments, the seam's own
calls and members of other objects alone."""
import os
import shutil
import sys
import tempfile

from source_check import SRC, plant_cases, run

CHECK = os.path.join(SRC, 'scripts', 'check-seam')

# (line of code, flagged?)
CASES = [
    ('int a = system("ls");', True),
    ('FILE *f = popen("lsusb", "r");', True),
    ('reboot(0x01234567);', True),
    ('mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, 0);', True),
    ('umount("/mnt/sdcard");', True),
    ('umount2("/mnt/sdcard", 0);', True),
    ('settimeofday(&tv, nullptr);', True),
    ('pid_t p = fork();', True),
    ('pid_t p = vfork ();', True),
    ('execl("/bin/sh", "sh", nullptr);', True),
    ('execvp(argv[0], argv);', True),
    ('execve(path, argv, envp);', True),
    ('posix_spawn(&pid, path, nullptr, nullptr, argv, envp);', True),
    ('std::system("true");', True),
    ('::mount(a, b, c, 0, nullptr);', True),
    ('int r = x ? system(cmd) : 0;', True),
    ('board_system("insmod /customer/ko/kdrv_sdmmc.ko");', False),
    ('board_popen("iwconfig wlan0", "r");', False),
    ('board_mount("/dev/mmcblk0p1", "/mnt/sdcard", "vfat", 0, nullptr);', False),
    ('board_umount("/mnt/sdcard");', False),
    ('board_reboot("reset");', False),
    ('const char *t = "system(x) popen(y) fork() reboot(z)";', False),
    ('const char *t = "a \\" fork() \\"";', False),
    ('// system("rm -rf /") in a comment', False),
    ('/* fork(); exec(); mount() */', False),
    ('const char *r = R"x(system("a") )" fork())x";', False),
    ('char q = \'(\'; int n = 1\'000; // mount(', False),
    ('cfg.mount(1);', False),
    ('dev->system(2);', False),
    ('Card::mount(3);', False),
    ('int my_fork(int);', False),
    ('int systems(int);', False),
]


def main():
    failures = []
    code, out = run(CHECK, SRC)
    if code != 0:
        failures.append('the tree does not pass:\n' + out)

    tmp = tempfile.mkdtemp(prefix='kova-seam-')
    try:
        os.makedirs(os.path.join(tmp, 'app', 'src'))
        os.makedirs(os.path.join(tmp, 'board', 'host'))
        os.makedirs(os.path.join(tmp, 'tests', 'x'))
        # The seam and the tests may call the system.
        for d in ('board/host/ok.cc', 'tests/x/ok.cc'):
            with open(os.path.join(tmp, d), 'w') as f:
                f.write('void f() { system("true"); fork(); }\n')
        code, out = run(CHECK, tmp)
        if code != 0:
            failures.append('calls inside board/ or tests/ were flagged:\n' + out)

        planted = plant_cases(CHECK, tmp, CASES, failures)
        # A call after a multi-line comment and string keeps its line number.
        with open(planted, 'w') as f:
            f.write('/* one\n two */ const char *s = "x";\nint g() {\n  return\n    popen("a", "r") != 0;\n}\n')
        code, out = run(CHECK, tmp)
        if code != 1 or 'app/src/planted.cc:5: popen()' not in out:
            failures.append('wrong line for a call after a block comment:\n' + out)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for f in failures:
        print('FAIL: ' + f)
    print('%d cases, %d failures' % (len(CASES) + 3, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
