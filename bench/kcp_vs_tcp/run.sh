#!/bin/sh
# Runs the KCP-against-TCP benchmark: two network namespaces joined by a veth
# pair (198.18.77.1 and 198.18.77.2, in the range set aside for benchmarks,
# inside those namespaces only) with a tbf
# rate limit on both ends, and per loss rate one KCP and one TCP frame stream.
# Loss and a 20 ms one-way delay come from, in order of preference:
#   netem  on both veth ends, when the kernel has it;
#   tunnel a tun device in each namespace (198.18.78.1 / 198.18.78.2) whose
#          packets the benchmark carries over the veth link, dropping and
#          delaying them in user space; same loss and delay for both protocols;
#   shim   the KCP path's own in-process drop (both directions); TCP then
#          cannot be made lossy and runs at 0 % loss.
# The output says which one ran. Needs root.
# Usage: run.sh [PATH_TO_kcp_vs_tcp] [SECONDS]
set -u
BIN=${1:-$(dirname "$0")/kcp_vs_tcp}
SECS=${2:-10}
DELAY=20
NS1=kvbench_a
NS2=kvbench_b
TPIDS=""
cleanup() {
    for p in $TPIDS; do kill "$p" 2>/dev/null; done
    ip netns del $NS1 2>/dev/null
    ip netns del $NS2 2>/dev/null
}
trap cleanup EXIT INT TERM
ip netns del $NS1 2>/dev/null
ip netns del $NS2 2>/dev/null
ip netns add $NS1 && ip netns add $NS2 || exit 1
ip link add kvb0 netns $NS1 type veth peer name kvb1 netns $NS2 || exit 1
ip -n $NS1 addr add 198.18.77.1/24 dev kvb0
ip -n $NS2 addr add 198.18.77.2/24 dev kvb1
for ns in $NS1 $NS2; do ip -n $ns link set lo up; done
ip -n $NS1 link set kvb0 up
ip -n $NS2 link set kvb1 up

MODE=shim
if ip netns exec $NS1 tc qdisc add dev kvb0 root netem delay 1ms 2>/dev/null; then
    MODE=netem
    ip netns exec $NS1 tc qdisc del dev kvb0 root
elif [ -c /dev/net/tun ]; then
    MODE=tunnel
fi

shape() {  # $1 loss percent
    for pair in "$NS1 kvb0" "$NS2 kvb1"; do
        set -- "$1" $pair
        ip netns exec "$2" tc qdisc del dev "$3" root 2>/dev/null
        if [ $MODE = netem ]; then
            ip netns exec "$2" tc qdisc add dev "$3" root handle 1: netem loss "$1"% delay ${DELAY}ms limit 1000
            ip netns exec "$2" tc qdisc add dev "$3" parent 1: handle 2: tbf rate 8mbit burst 32kb latency 400ms
        else
            ip netns exec "$2" tc qdisc add dev "$3" root tbf rate 8mbit burst 32kb latency 400ms
        fi
    done
}

start_tunnels() {  # $1 loss fraction, $2 seconds
    ip netns exec $NS1 "$BIN" tunnel 198.18.77.1 198.18.77.2 "$1" $DELAY "$2" &
    TPIDS="$TPIDS $!"
    ip netns exec $NS2 "$BIN" tunnel 198.18.77.2 198.18.77.1 "$1" $DELAY "$2" &
    TPIDS="$TPIDS $!"
    sleep 0.5
    ip -n $NS1 addr add 198.18.78.1 peer 198.18.78.2 dev kvt0 && ip -n $NS1 link set kvt0 mtu 1472 up
    ip -n $NS2 addr add 198.18.78.2 peer 198.18.78.1 dev kvt0 && ip -n $NS2 link set kvt0 mtu 1472 up
}

stop_tunnels() {
    for p in $TPIDS; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    TPIDS=""
}

case $MODE in
netem) echo "# netem: ${DELAY} ms one-way delay and the loss on both veth ends, tbf 8 Mbit/s";;
tunnel) echo "# no netem in this kernel: tbf 8 Mbit/s on both veth ends; loss and ${DELAY} ms one-way delay"
        echo "# by the benchmark's tun tunnel over the veth link, both directions, the same for KCP and TCP";;
shim) echo "# no netem and no tun: tbf 8 Mbit/s; KCP loss by an in-process drop on its UDP path;"
      echo "# TCP cannot be made lossy here and runs at 0 % loss throughout; no added delay";;
esac
echo "# stream: 2 Mbit/s, 25 frames/s, 60 KB key frame every 50 frames, ${SECS} s per run"
printf "%-6s %-5s %8s %10s %12s %10s %10s\n" loss proto frames bytes goodput_kbps mean_ms p99_ms
A=198.18.77.1
B=198.18.77.2
for LOSS in 0 1 5 10; do
    shape $LOSS
    FRAC=$(echo "$LOSS" | awk '{print $1/100}')
    SHIM=0
    case $MODE in
    tunnel) start_tunnels "$FRAC" $((2 * SECS + 120)); A=198.18.78.1; B=198.18.78.2;;
    shim) SHIM=$FRAC;;
    esac
    for PROTO in kcp tcp; do
        PORT=5000
        [ $PROTO = tcp ] && PORT=5001
        OUT=$(mktemp)
        timeout $((SECS + 60)) ip netns exec $NS2 "$BIN" recv $PROTO $B $A $PORT $SHIM $SECS >"$OUT" 2>/dev/null &
        RPID=$!
        sleep 0.3
        timeout $((SECS + 60)) ip netns exec $NS1 "$BIN" send $PROTO $A $B $PORT $SHIM $SECS >/dev/null 2>&1
        wait $RPID
        set -- $(grep "^$PROTO " "$OUT" | tail -n 1) "" "" "" "" "" ""
        rm -f "$OUT"
        printf "%-6s %-5s %8s %10s %12s %10s %10s\n" "$LOSS%" "$PROTO" "${2:--}" "${3:--}" "${4:--}" "${5:--}" "${6:--}"
    done
    [ $MODE = tunnel ] && stop_tunnels
done
