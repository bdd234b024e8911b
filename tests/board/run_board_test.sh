#!/usr/bin/env bash
# board/host/run-board: lays a fresh root, starts the station and its peers,
# starts the station again after a reboot (status 86), and stops everything
# it started at --seconds and on SIGINT.
set -uo pipefail
src=${KOVA_SOURCE_DIR:?}
bin=${KOVA_BINARY_DIR:?}
runner=$src/board/host/run-board
tmp=$(mktemp -d /tmp/kova-runboard-XXXXXX)
fails=0
cleanup() {
  for p in $(cat "$tmp"/*.pids 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
gone() { ! kill -0 "$1" 2>/dev/null; }

# A peer that records its pid for the test.
mkdir -p "$tmp/peers"
cat > "$tmp/peers/10-sleeper.sh" <<'PEER'
sleep 60 >"$logs/sleeper.log" 2>&1 &
pids+=("$!")
echo "$!" >> "$root/../peer.pids"
PEER
export KOVA_BOARD_PEERS=$tmp/peers

# 1. --seconds with the real station program.
out=$(timeout 60 "$runner" --build "$bin" --root "$tmp/one/board" --seconds 4 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "--seconds run ended with $rc: $out"
grep -q "board root $tmp/one/board" <<<"$out" || fail "board root not printed: $out"
grep -q "station log $tmp/one/board/run/app.log" <<<"$out" || fail "log place not printed: $out"
grep -q "stopped; logs in" <<<"$out" || fail "no stop line: $out"
[ -f "$tmp/one/board/run/app.log" ] || fail "the station was not started"
[ -f "$tmp/one/board/customer/StationMD5" ] || fail "the root was not laid"
[ ! -e "$tmp/one/board/run/app.pid" ] || fail "app.pid left behind"
for p in $(cat "$tmp/one/peer.pids"); do gone "$p" || fail "peer $p left running"; done

# 2. SIGINT (Ctrl-C) while the station runs; nothing is left running.
# Job control keeps SIGINT deliverable to a background job, as it is to a
# runner started from a terminal.
set -m
"$runner" --build "$bin" --root "$tmp/two/board" > "$tmp/two.out" 2>&1 &
runner_pid=$!
for _ in $(seq 200); do [ -s "$tmp/two/board/run/app.pid" ] && break; sleep 0.05; done
app=$(cat "$tmp/two/board/run/app.pid" 2>/dev/null)
[ -n "$app" ] || fail "no app.pid after start"
# The real station gets going (bounded: a loaded machine is slow).
for _ in $(seq 600); do grep -q "GPIO_SetValue" "$tmp/two/board/run/app.log" 2>/dev/null && break; sleep 0.1; done
grep -q "GPIO_SetValue" "$tmp/two/board/run/app.log" || fail "the station did not start"
kill -INT "$runner_pid"
for _ in $(seq 200); do gone "$runner_pid" && break; sleep 0.05; done
gone "$runner_pid" || { fail "runner still running after SIGINT"; kill -KILL "$runner_pid"; }
wait "$runner_pid"
rc=$?
set +m
[ "$rc" = 0 ] || fail "SIGINT stop ended with $rc: $(cat "$tmp/two.out")"
[ -n "$app" ] && { gone "$app" || fail "station $app left running"; }
for p in $(cat "$tmp/two/peer.pids"); do gone "$p" || fail "peer $p left running"; done

# 3. A reboot (status 86) starts the station again on the same root.
fake=$tmp/fakebuild
mkdir -p "$fake/app" "$fake/tools/board_lay_root"
ln -s "$bin/tools/board_lay_root/board_lay_root" "$fake/tools/board_lay_root/board_lay_root"
cat > "$fake/app/app" <<'APP'
#!/bin/sh
n=$(cat "$KOVA_BOARD_ROOT/run/boots" 2>/dev/null || echo 0)
echo $((n + 1)) > "$KOVA_BOARD_ROOT/run/boots"
if [ "$n" = 0 ]; then echo "1 reboot test" >> "$KOVA_BOARD_ROOT/run/reboot.log"; exit 86; fi
exit 3
APP
chmod 755 "$fake/app/app"
out=$(timeout 60 "$runner" --build "$fake" --root "$tmp/three/board" 2>&1)
rc=$?
[ "$rc" = 3 ] || fail "the second boot's status was not passed on ($rc): $out"
[ "$(cat "$tmp/three/board/run/boots")" = 2 ] || fail "not started again after the reboot: $out"
grep -q "station rebooted (1 reboot test); starting it again" <<<"$out" || fail "no reboot line: $out"

# 4. The indoor-unit peer: indoor_sim holds the station's serial line,
# prints the frames the station sends at start (the hello frame, wired on
# the laid board), and hands
# the commands written to its pipe to the station.
mkdir -p "$tmp/indoor_peers"
ln -s "$src/board/host/peers.d/indoor_sim.sh" "$tmp/indoor_peers/20-indoor_sim.sh"
set -m
KOVA_BOARD_PEERS=$tmp/indoor_peers "$runner" --build "$bin" --root "$tmp/four/board" > "$tmp/four.out" 2>&1 &
runner_pid=$!
ilog=$tmp/four/board/run/indoor_sim.log
for _ in $(seq 600); do grep -q "(hello)" "$ilog" 2>/dev/null && break; sleep 0.1; done
# The version digits are zero when the hello frame goes before the SDK
# thread has filled them, the version's digits after.
grep -Eq "rx cmd 14 values 1 0 [0-9]+ [0-9]+ [0-9]+ 1 0 5 \(hello\)" "$ilog" 2>/dev/null ||
  fail "indoor_sim did not print the hello frame: $(cat "$ilog" "$tmp/four.out" 2>/dev/null)"
if [ -p "$tmp/four/board/run/indoor_sim.cmd" ]; then
  # Handled in order: 28 (offline: no answer), 0 (the status answer), 54
  # (the access-point name); once 55 is there, the others were handled.
  timeout 10 sh -c "printf '28\n0 0 0\n54\n' > '$tmp/four/board/run/indoor_sim.cmd'" || fail "indoor_sim.cmd not writable"
  for _ in $(seq 300); do grep -q "rx cmd 55 .*(access-point name)" "$ilog" 2>/dev/null && break; sleep 0.1; done
  grep -q "rx cmd 55 .*(access-point name)" "$ilog" ||
    fail "the access-point name request written to indoor_sim.cmd was not answered: $(cat "$ilog")"
  # A silent line is re-opened with the same status frame: one more than
  # the re-opens is the answer.
  answers=$(grep -c "rx cmd 1 values 128 0 50 49 54 1 0 5 (status)" "$ilog")
  reopens=$(grep -c "RecFail" "$tmp/four/board/run/app.log")
  [ "$answers" = $((reopens + 1)) ] || fail "status request not answered once ($answers frames, $reopens re-opens)"
  grep -q "rx cmd 27 " "$ilog" && fail "an offline station answered the time request: $(cat "$ilog")"
else
  fail "no command pipe $tmp/four/board/run/indoor_sim.cmd"
fi
kill -INT "$runner_pid"
for _ in $(seq 200); do gone "$runner_pid" && break; sleep 0.05; done
gone "$runner_pid" || { fail "runner still running after SIGINT"; kill -KILL "$runner_pid"; }
wait "$runner_pid"
set +m
pgrep -f "indoor_sim run --root $tmp/four/board" >/dev/null && fail "indoor_sim left running"

# 5. Bad arguments.
"$runner" --build "$bin" >/dev/null 2>&1 && fail "missing --root accepted"
"$runner" --build "$bin" --root "$tmp/x" --seconds soon >/dev/null 2>&1 && fail "bad --seconds accepted"

[ "$fails" = 0 ] && echo "run-board: all cases passed"
exit $((fails > 0))
