#!/usr/bin/env bash
# A station on the host board whose MQTT goes through the MQTT front
# (mqtt_front.py), for doorbell_attack.py's cases with lost acknowledgements:
#
#   taskset -c 2-7 tools/demo/front_station.sh BUILD ROOT
#     ... then: doorbell_attack.py --root ROOT --build BUILD
#
# Starts board/host/run-board (the station and its peers, ports chosen at run
# time) with the emulator told the front's ports, then the front; writes
# their pids to ROOT.runner.pid and ROOT.front.pid (each its own process
# group: `kill -- -PID` stops one and its children).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
root=$(mkdir -p "$(dirname "$2")" && cd "$(dirname "$2")" && pwd)/$(basename "$2")
read -r plain tls <<<"$(/usr/bin/python3 -c '
import socket
ss = [socket.socket() for _ in range(2)]
for s in ss: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in ss])')"
KOVA_BOARD_PROVISION=0 KOVA_CLOUD_HTTPS_PORT=0 KOVA_CLOUD_MQTT_PORT=0 KOVA_CLOUD_MQTTS_PORT=0 \
  KOVA_CLOUD_MQTT_FRONT="$plain:$tls" setsid "$top/board/host/run-board" --build "$build" --root "$root" \
  >"$root.runner.log" 2>&1 &
echo $! >"$root.runner.pid"
for _ in $(seq 300); do
  grep -q "run-board: station log" "$root.runner.log" && break
  sleep 0.1
done
setsid /usr/bin/python3 -B "$top/tools/demo/mqtt_front.py" --state "$root/.board/cloud" --port "$plain" \
  --tls-port "$tls" >"$root.front.log" 2>&1 &
echo $! >"$root.front.pid"
for _ in $(seq 100); do
  grep -q listening "$root.front.log" && break
  sleep 0.1
done
cat "$root.runner.log" "$root.front.log"
