# The indoor monitor unit beside the station (sourced by run-board, which
# sets $build, $root, $logs and the pids array). The simulator creates the
# station's serial line and links it at $root/dev/ttyS2 before the station
# starts; every frame the station sends is decoded into
# $logs/indoor_sim.log. Commands for the indoor unit can be written at any
# time to the named pipe $logs/indoor_sim.cmd, one per line, for instance
#   echo "0 0 0" > run/board/run/indoor_sim.cmd     (status request)
#   echo "28" > run/board/run/indoor_sim.cmd        (time request)
indoor_sim_bin="$build/tools/indoor_sim/indoor_sim"
if [ -x "$indoor_sim_bin" ]; then
  rm -f "$logs/indoor_sim.cmd" "$root/dev/ttyS2"
  mkfifo "$logs/indoor_sim.cmd"
  "$indoor_sim_bin" run --root "$root" --device /dev/ttyS2 --script "$logs/indoor_sim.cmd" \
    >>"$logs/indoor_sim.log" 2>&1 &
  pids+=("$!")
  # The station opens the line once at start: wait (bounded) for the link.
  for _ in $(seq 50); do
    [ -L "$root/dev/ttyS2" ] && break
    sleep 0.1
  done
  [ -L "$root/dev/ttyS2" ] || echo "run-board: indoor_sim did not create $root/dev/ttyS2; see $logs/indoor_sim.log"
  echo "run-board: indoor unit log $logs/indoor_sim.log, commands to $logs/indoor_sim.cmd"
else
  echo "run-board: no $indoor_sim_bin; the station runs without an indoor unit"
fi
