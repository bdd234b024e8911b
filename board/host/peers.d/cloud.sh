# Sourced by run-board: starts the local cloud emulator (HTTPS API, mosquitto
# and the cloud's MQTT client) beside the station. Its state lives under the
# board root, its log beside the station's; run-board stops it by its pid,
# and it stops the broker it started.
#
# Ports: the station's host build names https://localhost:8443/d.json as its
# bootstrap endpoint and brokers on 1883 (plain) and 8883 (TLS); change them
# with KOVA_CLOUD_HTTPS_PORT, KOVA_CLOUD_MQTT_PORT, KOVA_CLOUD_MQTTS_PORT
# (0: chosen at run time). KOVA_CLOUD_IDENTITY=UUID:AUTHKEY registers the
# station's identity when the board has no /DeviceInfo/device.conf;
# KOVA_CLOUD_STRICT=1 refuses bad signatures, expired times and unknown tokens.
# KOVA_CLOUD_CA and KOVA_CLOUD_CA_KEY (PEM files) name the CA the station was
# built to trust; without them the station CA of scripts/build-release
# (build/station-ca) is used, or, when there is none, a test CA is made in
# the state directory. The API's port is exported as KOVA_CLOUD_HTTPS_PORT
# for the station, which builds its bootstrap endpoint from it.
cloud_state="$root/.board/cloud"
station_ca="$here/../../build/station-ca"
if [ -z "${KOVA_CLOUD_CA:-}" ] && [ -s "$station_ca/ca.pem" ] && [ -s "$station_ca/ca.key" ]; then
  KOVA_CLOUD_CA="$station_ca/ca.pem"
  KOVA_CLOUD_CA_KEY="$station_ca/ca.key"
fi
mkdir -p "$cloud_state"
cloud_args=(serve --state "$cloud_state"
  --http-port "${KOVA_CLOUD_HTTPS_PORT:-8443}"
  --mqtt-port "${KOVA_CLOUD_MQTT_PORT:-1883}"
  --mqtts-port "${KOVA_CLOUD_MQTTS_PORT:-8883}")
if [ -f "$root/DeviceInfo/device.conf" ]; then cloud_args+=(--device-conf "$root/DeviceInfo/device.conf"); fi
if [ -n "${KOVA_CLOUD_IDENTITY:-}" ]; then cloud_args+=(--identity "$KOVA_CLOUD_IDENTITY"); fi
if [ "${KOVA_CLOUD_STRICT:-0}" = 1 ]; then cloud_args+=(--strict); fi
if [ -n "${KOVA_CLOUD_CA:-}" ]; then cloud_args+=(--ca "$KOVA_CLOUD_CA" --ca-key "${KOVA_CLOUD_CA_KEY:-}"); fi
/usr/bin/python3 -B "$here/../../tools/cloud/cloud_emu" "${cloud_args[@]}" >>"$logs/cloud.log" 2>&1 &
cloud_pid=$!
pids+=("$cloud_pid")
# The station starts once the cloud answers (ports.json is written when the
# API and the broker are up), or after 20 s at most.
for _ in $(seq 1 200); do
  [ -f "$cloud_state/ports.json" ] && break
  kill -0 "$cloud_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -f "$cloud_state/ports.json" ]; then
  KOVA_CLOUD_HTTPS_PORT=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["https"])' \
    "$cloud_state/ports.json")
  export KOVA_CLOUD_HTTPS_PORT
  echo "run-board: cloud emulator pid $cloud_pid, state $cloud_state, CA $cloud_state/ca.pem, log $logs/cloud.log"
else
  echo "run-board: cloud emulator did not come up; see $logs/cloud.log" >&2
fi
