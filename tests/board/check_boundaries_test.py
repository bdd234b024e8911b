#!/usr/bin/python3
"""scripts/check-boundaries: passes on the tree; in a copy of the tree it
catches a planted include of another component's private header, an
include against the order of the transport's folders, a source outside them,
a README table of those folders that differs from the order, a file
directly in app/src/, a folder or file of it named with capitals, a folder
missing from the README's table of the application's folders, and a planted
link up the library order, and leaves alone what is allowed (own
private headers, public headers, test-hook headers in tools, anything in
tests, links downwards)."""
import os
import shutil
import subprocess
import sys
import tempfile

SRC = os.environ.get('KOVA_SOURCE_DIR') or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(SRC, 'scripts', 'check-boundaries')

# (file to write, its text, flagged?, text the report must hold)
INCLUDE_CASES = [
    # The video path reaching into the encoder module's internals.
    ('app/src/video/planted.cc', '#include "mi_venc_internal.h"\n', True,
     'app/src/video/planted.cc:1: includes "mi_venc_internal.h", private to mi/venc/'),
    # The ring buffer's test hooks from a sibling component of the same library.
    ('kova_ipc_sdk/media/src/planted.cc', '// x\n#include "ring_buffer_test_hooks.h"\n', True,
     'kova_ipc_sdk/media/src/planted.cc:2: includes "ring_buffer_test_hooks.h", private to kova_ipc_sdk/ring_buffer/'),
    # A transport internal from the middleware, as a header.
    ('kova_middleware/mqtt/src/planted.h', '#pragma once\n#include "kova_p2p_ctx.h"\n', True,
     'kova_middleware/mqtt/src/planted.h:2: includes "kova_p2p_ctx.h", private to kova_p2p_sdk/'),
    # A tool may not use internals that are not test hooks.
    ('tools/planted/planted.cc', '#include "cam_os_internal.h"\n', True, 'private to mi/cam_os/'),
    # The host board's internals are the board's own.
    ('app/src/core/planted.cc', '#include "board_host_internal.h"\n', True, 'private to board/'),
    # The OS adapter below the base services, though both are kova_platform.
    ('kova_adapter/log/src/planted.cc', '#include "uni_log.h"\n#include "kv_storage.h"\n', True,
     'kova_adapter/log/src/planted.cc:2: includes "kv_storage.h" of kova_base/, which sits above kova_adapter/'),
    ('kova_base/db/src/planted.cc', '#include "uni_log.h"\n#include "mem_pool.h"\n', False, ''),
    # A private header of the new layout, in a component added beside the others.
    ('kova_base/newpart/src/newpart_state.h', '#pragma once\n', False, ''),
    ('kova_iot_sdk/planted/src/planted.cc', '#include "newpart_state.h"\n', True, 'private to kova_base/newpart/'),
    # Allowed: own private headers, public headers, the seam, test hooks in
    # tools and benchmarks, anything in tests, system headers.
    ('mi/venc/src/planted.cc', '#include "mi_venc_internal.h"\n#include "mi_sys.h"\n#include "board/board.h"\n',
     False, ''),
    ('kova_p2p_sdk/core/planted.cc', '#include "kova_p2p_ctx.h"\n#include "kova_p2p_rtc.h"\n', False, ''),
    ('tools/planted/planted.cc', '#include "ring_buffer_test_hooks.h"\n#include "kv_storage.h"\n', False, ''),
    ('bench/planted/planted.cc', '#include "ring_buffer_test_hooks.h"\n', False, ''),
    ('tests/planted/planted.cc', '#include "mi_venc_internal.h"\n#include "kova_p2p_ctx.h"\n', False, ''),
    ('fuzz/planted.cc', '#include "kova_p2p_ctx.h"\n', False, ''),
    ('app/src/core/planted.cc', '#include <stdio.h>\n#include "app_indoor_frame.h"\n#include "kova/op_ret.h"\n', False, ''),
]

# The transport's folders, planted together (one run for those refused, one
# for those allowed): each folder includes only the folders below it.
TRANSPORT_CASES = [
    ('kova_p2p_sdk/stun/planted.cc', '#include "kova_stun_message.h"\n#include "kova_p2p_ctx.h"\n', True,
     'kova_p2p_sdk/stun/planted.cc:2: includes "kova_p2p_ctx.h" of kova_p2p_sdk/core/, which kova_p2p_sdk/stun/ '
     'may not include'),
    ('kova_p2p_sdk/kcp/planted.h', '#pragma once\n#include "kova_ice.h"\n', True,
     'kova_p2p_sdk/kcp/planted.h:2: includes "kova_ice.h" of kova_p2p_sdk/ice/'),
    ('kova_p2p_sdk/util/planted.cc', '#include "kova_p2p_log.h"\n#include "kova_stun_message.h"\n', True,
     'includes "kova_stun_message.h" of kova_p2p_sdk/stun/, which kova_p2p_sdk/util/ may not include'),
    ('kova_p2p_sdk/rtp/planted.cc', '#include "kova_p2p_media.h"\n', True,
     'includes "kova_p2p_media.h" of kova_p2p_sdk/core/, which kova_p2p_sdk/rtp/'),
    ('kova_p2p_sdk/relay/planted.cc', '#include "ikcp.h"\n', True, 'of kova_p2p_sdk/kcp/'),
    # A folder the order does not know.
    ('kova_p2p_sdk/webrtc/planted.cc', '#include "kova_p2p_log.h"\n', True,
     'kova_p2p_sdk/webrtc/planted.cc: sits outside the transport\'s folders'),
    ('kova_p2p_sdk/ice/planted.cc',
     '#include "kova_ice.h"\n#include "kova_stun_session.h"\n#include "kova_p2p_log.h"\n#include "kova_p2p_rtc.h"\n'
     '#include "board/board.h"\n', False, ''),
    ('kova_p2p_sdk/kcp/planted.cc', '#include "ikcp.h"\n#include "kova_p2p_pool.h"\n', False, ''),
]

# The application's folders: (file planted in a new place, text the report
# must hold); the file and any folder made for it go after each case.
APP_CASES = [
    ('app/src/planted.cc', 'app/src/planted.cc: sits directly in app/src/'),
    ('app/src/Planted/planted.cc', 'app/src/Planted/: a folder name with capitals'),
    ('app/src/core/PlantedParse.h', 'app/src/core/PlantedParse.h: a file name with capitals'),
    ('app/src/planted/planted.cc', "the application's folders table has no row for `planted/`"),
]

# (CMake file, text appended, flagged?, text the report must hold)
LINK_CASES = [
    ('kova_base/CMakeLists.txt', 'target_link_libraries(kova_platform PUBLIC kova_iot)\n', True,
     'kova_platform links kova_iot, which is not below it'),
    ('mi/CMakeLists.txt', 'target_link_libraries(kova_mi\n  PRIVATE # the transport\n  kova_p2p)\n', True,
     'mi/CMakeLists.txt:{line}: kova_mi links kova_p2p'),
    ('kova_iot_sdk/CMakeLists.txt', 'kova_add_library(kova_planted DIRS x LINKS kova_board kova_ipc)\n', True,
     'kova_planted links kova_ipc'),
    ('kova_ipc_sdk/CMakeLists.txt', 'kova_add_library(kova_ipc_extra DIRS y LINKS kova_platform)\n'
     'target_link_libraries(kova_ipc PUBLIC kova_ipc)\n', True, 'kova_ipc links kova_ipc'),
    ('kova_p2p_sdk/CMakeLists.txt', 'target_link_libraries(kova_p2p PRIVATE kova_platform_test_hooks)\n', True,
     'kova_p2p links kova_platform_test_hooks'),
    ('app/CMakeLists.txt', 'target_link_libraries(kova_app_codec PRIVATE kova_app)\n', True,
     'kova_app_codec links kova_app'),
    # Downwards, dependencies, executables and tests are fine.
    ('kova_ipc_sdk/CMakeLists.txt', 'target_link_libraries(kova_ipc PUBLIC kova_iot kova_mi kova::crypto)\n', False, ''),
    ('app/CMakeLists.txt', 'target_link_libraries(app PRIVATE kova_app_test_hooks)\n', False, ''),
    ('tests/CMakeLists.txt', 'target_link_libraries(kova_test_common INTERFACE kova_app_test_hooks)\n', False, ''),
]


# (README text, its replacement, text the report must hold), applied
# together: the table of the transport's folders follows the check's order.
README_CASES = [
    ('| `stun/`, `util/` |', '| `util/` |', 'ice/ may include `stun/`, `util/`, not `util/`'),
    ('| `kcp/` | the KCP ARQ, its segment codec, pacing and trace | `util/` |\n', '',
     "the transport's folders table has no row for `kcp/`"),
    ("| `bmp/` | the BMP loader and codec of the overlay's icons |\n", '',
     "the application's folders table has no row for `bmp/`"),
]


def run(root):
    p = subprocess.run([CHECK, '--root', root], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout


def copy_tree(dst):
    def ignore(d, names):
        return [n for n in names if n in ('build', 'run', '.git') or os.path.exists(os.path.join(d, n, 'CMakeCache.txt'))]
    shutil.copytree(SRC, dst, ignore=ignore, symlinks=True)


def main():
    failures = []
    code, out = run(SRC)
    if code != 0:
        failures.append('the tree does not pass:\n' + out)

    tmp = tempfile.mkdtemp(prefix='kova-boundaries-')
    try:
        tree = os.path.join(tmp, 'tree')
        copy_tree(tree)
        code, out = run(tree)
        if code != 0:
            failures.append('the copied tree does not pass:\n' + out)

        for path, text, flagged, want in INCLUDE_CASES:
            full = os.path.join(tree, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            existed = os.path.exists(full)
            with open(full, 'w') as f:
                f.write(text)
            code, out = run(tree)
            if flagged and (code != 1 or want not in out):
                failures.append('include not caught: %s: %s\n%s' % (path, text.strip(), out))
            if not flagged and code != 0:
                failures.append('include wrongly flagged: %s: %s\n%s' % (path, text.strip(), out))
            # Headers that other cases use stay; planted sources go.
            if flagged or not path.endswith('.h'):
                if not existed:
                    os.remove(full)

        for path, want in APP_CASES:
            folder = os.path.join(tree, os.path.dirname(path))
            made = not os.path.isdir(folder)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(tree, path), 'w') as f:
                f.write('// planted\n')
            code, out = run(tree)
            if code != 1 or want not in out:
                failures.append('application folder case not caught: %s\n%s' % (path, out))
            if made:
                shutil.rmtree(folder)
            else:
                os.remove(os.path.join(tree, path))

        for flagged in (True, False):
            planted = [c for c in TRANSPORT_CASES if c[2] == flagged]
            for path, text, _, _ in planted:
                full = os.path.join(tree, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, 'w') as f:
                    f.write(text)
            code, out = run(tree)
            for path, text, _, want in planted:
                if flagged and (code != 1 or want not in out):
                    failures.append('include not caught: %s: %s\n%s' % (path, text.strip(), out))
            if not flagged and code != 0:
                failures.append('transport includes wrongly flagged:\n%s' % out)
            for path, _, _, _ in planted:
                os.remove(os.path.join(tree, path))

        for path, text, flagged, want in LINK_CASES:
            full = os.path.join(tree, path)
            with open(full) as f:
                before = f.read()
            if not before.endswith('\n'):
                before += '\n'
            with open(full, 'w') as f:
                f.write(before + text)
            want = want.replace('{line}', str(before.count('\n') + 1))
            code, out = run(tree)
            if flagged and (code != 1 or want not in out):
                failures.append('link not caught: %s: %s\n%s' % (path, text.strip(), out))
            if not flagged and code != 0:
                failures.append('link wrongly flagged: %s: %s\n%s' % (path, text.strip(), out))
            with open(full, 'w') as f:
                f.write(before)

        readme = os.path.join(tree, 'README.md')
        with open(readme) as f:
            before = f.read()
        drifted = before
        for old, new, _ in README_CASES:
            if old not in drifted:
                failures.append('README case does not apply: %r' % old)
            drifted = drifted.replace(old, new, 1)
        with open(readme, 'w') as f:
            f.write(drifted)
        code, out = run(tree)
        for old, new, want in README_CASES:
            if code != 1 or want not in out:
                failures.append('README drift not caught: %r -> %r\n%s' % (old, new, out))
        with open(readme, 'w') as f:
            f.write(before)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    for f in failures:
        print('FAIL: ' + f)
    cases = len(INCLUDE_CASES) + len(TRANSPORT_CASES) + len(APP_CASES) + len(LINK_CASES) + len(README_CASES) + 2
    print('%d cases, %d failures' % (cases, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
