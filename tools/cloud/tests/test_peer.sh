#!/usr/bin/env bash
# The host board's cloud peer: sourced as run-board does, it starts the
# emulator with its state under the board root and the identity of the
# board's device.conf, appends its pid, and the emulator stops its broker
# when run-board stops it by that pid.
set -uo pipefail
top=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d /tmp/cloud_peer.XXXXXX)
here="$top/board/host"
root="$work/board"
logs="$root/run"
mkdir -p "$logs" "$root/.board" "$root/DeviceInfo"
printf '[Kova]\nUUID=kovapeer0001\nAUTHKEY=authkeypeertest1\n' >"$root/DeviceInfo/device.conf"
export KOVA_CLOUD_HTTPS_PORT=0 KOVA_CLOUD_MQTT_PORT=0 KOVA_CLOUD_MQTTS_PORT=0
# The CA the station would be built to trust, made by openssl.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=station build CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$work/build-ca.key" -out "$work/build-ca.pem" 2>/dev/null
export KOVA_CLOUD_CA="$work/build-ca.pem" KOVA_CLOUD_CA_KEY="$work/build-ca.key"
pids=()
fail() { echo "FAIL: $*"; cat "$logs/cloud.log" 2>/dev/null; for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait; rm -rf "$work"; exit 1; }

# shellcheck disable=SC1091
. "$here/peers.d/cloud.sh"
[ "${#pids[@]}" = 1 ] || fail "expected one pid, got ${pids[*]:-none}"
state="$root/.board/cloud"
[ -f "$state/ports.json" ] || fail "no ports.json"
[ -f "$state/ca.pem" ] || fail "no CA"
grep -q '"kovapeer0001": "authkeypeertest1"' "$state/identities.json" || fail "identity not taken from device.conf"
mosq=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["mosquitto_pid"])' "$state/ports.json")
kill -0 "$mosq" || fail "mosquitto not running"
openssl verify -CAfile "$work/build-ca.pem" -verify_hostname localhost "$state/server.pem" >/dev/null \
  || fail "server certificate does not chain to the given CA"
cmp -s "$work/build-ca.pem" "$state/ca.pem" || fail "state CA is not the given one"

# Stop as run-board does, with more stop signals arriving while the
# emulator cleans up (a second Ctrl-C, the runner's SIGTERM): it still ends
# by itself, with status 0 and nothing but its own lines in the log.
cloud=${pids[0]}
# They come 5 ms apart until it says it is stopping, then back to back
# until it has ended, so that one falls into each moment of the clean-up.
kill -TERM "$cloud"
deadline=$((SECONDS + 30))
while ! grep -q "cloud_emu: stopping" "$logs/cloud.log" && kill -TERM "$cloud" 2>/dev/null \
  && ((SECONDS < deadline)); do sleep 0.005; done
while kill -TERM "$cloud" 2>/dev/null && ((SECONDS < deadline)); do :; done
wait "$cloud"
rc=$?
[ "$rc" = 0 ] || fail "emulator ended with status $rc"
grep -q -e Traceback -e "Exception ignored" "$logs/cloud.log" && fail "traceback in the log"
for _ in $(seq 1 50); do kill -0 "$mosq" 2>/dev/null || break; sleep 0.1; done
kill -0 "$mosq" 2>/dev/null && { kill -9 "$mosq"; fail "mosquitto outlived the emulator"; }
[ -f "$state/ports.json" ] && fail "ports.json left behind"
grep -q "mosquitto pid $mosq stopped" "$logs/cloud.log" || fail "no stop in the log"
rm -rf "$work"
echo "peer test: ok"
