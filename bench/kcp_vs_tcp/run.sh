#!/bin/sh
# Runs the KCP-against-TCP benchmark: two network namespaces joined by a veth
# pair (10.77.0.1 and 10.77.0.2, inside those namespaces only), a rate limit
# on both veth ends, and per loss rate one KCP and one TCP frame stream.
# Loss is imposed by netem when the kernel has it; otherwise the KCP path
# drops datagrams in the process (both directions) and TCP runs lossless,
# which the output says. Needs root. Usage: run.sh [PATH_TO_kcp_vs_tcp] [SECONDS]
set -u
BIN=${1:-$(dirname "$0")/kcp_vs_tcp}
SECS=${2:-10}
NS1=kvbench_a
NS2=kvbench_b
cleanup() {
    ip netns del $NS1 2>/dev/null
    ip netns del $NS2 2>/dev/null
}
trap cleanup EXIT INT TERM
cleanup
ip netns add $NS1 && ip netns add $NS2 || exit 1
ip link add kvb0 netns $NS1 type veth peer name kvb1 netns $NS2 || exit 1
ip -n $NS1 addr add 10.77.0.1/24 dev kvb0
ip -n $NS2 addr add 10.77.0.2/24 dev kvb1
for ns in $NS1 $NS2; do ip -n $ns link set lo up; done
ip -n $NS1 link set kvb0 up
ip -n $NS2 link set kvb1 up

NETEM=0
if ip netns exec $NS1 tc qdisc add dev kvb0 root netem delay 1ms 2>/dev/null; then
    NETEM=1
    ip netns exec $NS1 tc qdisc del dev kvb0 root
fi

shape() {  # $1 loss percent
    for pair in "$NS1 kvb0" "$NS2 kvb1"; do
        set -- "$1" $pair
        ip netns exec "$2" tc qdisc del dev "$3" root 2>/dev/null
        if [ $NETEM = 1 ]; then
            ip netns exec "$2" tc qdisc add dev "$3" root handle 1: netem loss "$1"% limit 1000
            ip netns exec "$2" tc qdisc add dev "$3" parent 1: handle 2: tbf rate 8mbit burst 32kb latency 400ms
        else
            ip netns exec "$2" tc qdisc add dev "$3" root tbf rate 8mbit burst 32kb latency 400ms
        fi
    done
}

if [ $NETEM = 1 ]; then
    echo "# netem: loss on both veth ends in the kernel for both protocols; tbf 8 Mbit/s"
else
    echo "# no netem in this kernel: tbf 8 Mbit/s on both veth ends; KCP loss by an in-process drop on"
    echo "# its UDP path (both directions); TCP cannot be made lossy here and runs at 0 % loss throughout"
fi
echo "# stream: 2 Mbit/s, 25 frames/s, 60 KB key frame every 50 frames, ${SECS} s per run"
printf "%-6s %-5s %8s %10s %12s %10s %10s\n" loss proto frames bytes goodput_kbps mean_ms p99_ms
for LOSS in 0 1 5 10; do
    shape $LOSS
    if [ $NETEM = 1 ]; then SHIM=0; else SHIM=$(echo "$LOSS" | awk '{print $1/100}'); fi
    for PROTO in kcp tcp; do
        PORT=5000
        [ $PROTO = tcp ] && PORT=5001
        OUT=$(mktemp)
        timeout $((SECS + 60)) ip netns exec $NS2 "$BIN" recv $PROTO 10.77.0.2 10.77.0.1 $PORT $SHIM $SECS >"$OUT" 2>/dev/null &
        RPID=$!
        sleep 0.3
        timeout $((SECS + 60)) ip netns exec $NS1 "$BIN" send $PROTO 10.77.0.1 10.77.0.2 $PORT $SHIM $SECS >/dev/null 2>&1
        wait $RPID
        set -- $(grep "^$PROTO " "$OUT" | tail -n 1) "" "" "" "" "" ""
        rm -f "$OUT"
        printf "%-6s %-5s %8s %10s %12s %10s %10s\n" "$LOSS%" "$PROTO" "${2:--}" "${3:--}" "${4:--}" "${5:--}" "${6:--}"
    done
done
