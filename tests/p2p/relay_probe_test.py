#!/usr/bin/python3
"""p2p_probe relay against the test relay server on loopback: both relay
transports of one token reach CONNECTED, and a token naming only servers
that are not there ends FAILED. A new handshake from the address an ended
session used (the system hands UDP ports out again) is answered for its
own random, not with the cached answer to the old one."""
import json
import os
import secrets
import socket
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
    sys.path.insert(0, os.path.join(src, 'tools', 'relay'))
    import relay_server as rs
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.settimeout(10)
        u.connect(('127.0.0.1', ports['udp4']))
        for attempt in range(2):
            random = rs.random_text()
            text = rs.jtext({'clientType': 0, 'method': 'request', 'devId': 'dev-1', 'uId': 'phone-%d' % attempt,
                             'authorization': 'random=' + random})
            u.send(rs.encode_handshake(rs.REQUEST, secrets.token_bytes(16), text, 'sess', 'user', 'credential-1'))
            kind, body, _ = rs.decode_handshake(u.recv(4096), 'credential-1')
            got = str(body.get('authorization', '')).split('signature=', 1)[-1].split(',', 1)[0]
            want = rs.sign_hex('credential-1', 'user:sess:dev-1:' + random)
            assert kind == rs.RESPONSE and got == want, (attempt, kind, body)
    bad = dict(token, credential='x' * 64)
    out = subprocess.run([probe, 'relay', json.dumps(bad)], capture_output=True, text=True, timeout=60)
    assert 'tcp create failed: 1001' in out.stdout and out.returncode == 1, out
finally:
    server.terminate()
    server.wait(timeout=10)
print('relay probe ok')
