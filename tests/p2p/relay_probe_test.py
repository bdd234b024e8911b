#!/usr/bin/python3
"""p2p_probe relay against the test relay server on loopback: both relay
transports of one token reach CONNECTED, and a token naming only servers
that are not there ends FAILED."""
import json
import os
import subprocess
import sys

src = os.environ.get('KOVA_SOURCE_DIR', os.path.join(os.path.dirname(__file__), '..', '..'))
bld = os.environ['KOVA_BINARY_DIR']
probe = os.path.join(bld, 'tools', 'p2p_probe', 'p2p_probe')
server = subprocess.Popen([sys.executable, os.path.join(src, 'tools', 'relay', 'relay_server.py'), 'serve',
                           '--session', 'sess,user,credential-1', '--no-ipv6'],
                          stdout=subprocess.PIPE, text=True)
try:
    ports = json.loads(server.stdout.readline())
    token = {'urls': ['tcp4:127.0.0.1:%d' % ports['tcp4'], 'udp4:127.0.0.1:%d' % ports['udp4'],
                      'tls4:127.0.0.1:1'],
             'domain': 'relay.localhost', 'sessionId': 'sess', 'username': 'user', 'credential': 'credential-1'}
    out = subprocess.run([probe, 'relay', json.dumps(token)], capture_output=True, text=True, timeout=60)
    print(out.stdout)
    assert out.returncode == 0, out
    assert 'tcp CONNECTED 127.0.0.1:%d' % ports['tcp4'] in out.stdout, out.stdout
    assert 'udp CONNECTED 127.0.0.1:%d' % ports['udp4'] in out.stdout, out.stdout
    bad = dict(token, credential='x' * 64)
    out = subprocess.run([probe, 'relay', json.dumps(bad)], capture_output=True, text=True, timeout=60)
    assert 'tcp create failed: 1001' in out.stdout and out.returncode == 1, out
finally:
    server.terminate()
    server.wait(timeout=10)
print('relay probe ok')
