"""md5sum for the host board stand-in: checks a list ("-c") or prints sums.

File names in lists and arguments are device paths; they are read under
the board root and printed in device form, in the GNU md5sum formats:
"NAME: OK", "NAME: FAILED", "NAME: FAILED open or read" and the warnings
on standard error. Names that climb out of the root are not opened.
"""
import hashlib
import re
import sys

LINE = re.compile(r'^([0-9a-fA-F]{32}) [ *](.+)$')


def host_path(root, name):
    parts = name.split('/')
    if '..' in parts:
        return None
    if name.startswith(root + '/'):
        return name
    if name.startswith('/'):
        return root + name
    # A relative name is taken from the root folder, never from the host
    # folder the station happens to run in.
    return root + '/' + name


def dev_form(root, name):
    return name.replace(root, '') if root else name


def digest(path):
    h = hashlib.md5()
    with open(path, 'rb') as f:
        for chunk in iter(lambda: f.read(65536), b''):
            h.update(chunk)
    return h.hexdigest()


def plural(n, one, many):
    return one if n == 1 else many


def check(root, list_arg, out, err):
    list_name = dev_form(root, list_arg)
    path = host_path(root, list_arg)
    try:
        with open(path, 'r', encoding='utf-8', errors='surrogateescape') as f:
            lines = f.read().splitlines()
    except (OSError, TypeError):
        err.write('md5sum: %s: No such file or directory\n' % list_name)
        return 1
    bad_format = mismatched = unreadable = good = 0
    for line in lines:
        m = LINE.match(line)
        if not m:
            if line.strip():
                bad_format += 1
            continue
        want, name = m.group(1).lower(), dev_form(root, m.group(2))
        target = host_path(root, m.group(2))
        try:
            if target is None:
                raise OSError('refused')
            got = digest(target)
        except OSError:
            err.write('md5sum: %s: No such file or directory\n' % name)
            out.write('%s: FAILED open or read\n' % name)
            unreadable += 1
            continue
        if got == want:
            out.write('%s: OK\n' % name)
            good += 1
        else:
            out.write('%s: FAILED\n' % name)
            mismatched += 1
    if good + mismatched + unreadable == 0:
        err.write('md5sum: %s: no properly formatted MD5 checksum lines found\n' % list_name)
        return 1
    if bad_format:
        err.write('md5sum: WARNING: %d %s improperly formatted\n'
                  % (bad_format, plural(bad_format, 'line is', 'lines are')))
    if unreadable:
        err.write('md5sum: WARNING: %d listed %s could not be read\n'
                  % (unreadable, plural(unreadable, 'file', 'files')))
    if mismatched:
        err.write('md5sum: WARNING: %d computed %s did NOT match\n'
                  % (mismatched, plural(mismatched, 'checksum', 'checksums')))
    return 1 if unreadable or mismatched else 0


def main(argv):
    root = argv[1].rstrip('/')
    args = argv[2:]
    checking = False
    names = []
    for a in args:
        if a in ('-c', '--check'):
            checking = True
        elif a in ('-b', '-t', '--binary', '--text', '--quiet', '--status', '--strict', '-w'):
            continue
        else:
            names.append(a)
    out, err = sys.stdout, sys.stderr
    if checking:
        if not names:
            names = ['-']
        status = 0
        for n in names:
            status |= check(root, n, out, err)
        return status
    status = 0
    for n in names or ['-']:
        try:
            if n == '-':
                out.write('%s  -\n' % hashlib.md5(sys.stdin.buffer.read()).hexdigest())
                continue
            p = host_path(root, n)
            if p is None:
                raise OSError('refused')
            out.write('%s  %s\n' % (digest(p), dev_form(root, n)))
        except OSError:
            err.write('md5sum: %s: No such file or directory\n' % dev_form(root, n))
            status = 1
    return status


if __name__ == '__main__':
    sys.exit(main(sys.argv))
