#!/usr/bin/env bash
# Runs the demo node with a churn of clients (tools/churn.py) and samples
# its memory, descriptors and threads every minute (tools/memsample.py),
# all inside a network namespace of its own (loopback only).
#   tools/soak.sh DIR PROGRAM MINUTES [churn.py arguments...]
# DIR is made and holds the node's data directory (a copy of demo/), its
# output, the samples (mem.txt) and the driver's counts (churn.out). The
# node runs with the maintenance password "zeltest", under real-time
# priorities unless ZEL_NO_RT=1 is set, on the CPU in $SOAK_NODE_CPU (7) and
# the drivers on $SOAK_DRIVER_CPU (6). After the churn the node is sampled
# for $SOAK_QUIET_MINUTES (10) more minutes, then ended.
set -euo pipefail
[ $# -ge 3 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1 prog=$(readlink -f "$2") minutes=$3
shift 3
if [ "${SOAK_IN_NS:-}" != 1 ]; then
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  exec unshare -n env SOAK_IN_NS=1 "$0" "$dir" "$prog" "$minutes" "$@"
fi
ip link set lo up
ip link set lo multicast on
echo 256 >/proc/sys/net/unix/max_dgram_qlen
node_cpu=${SOAK_NODE_CPU:-7}
driver_cpu=${SOAK_DRIVER_CPU:-6}
quiet=${SOAK_QUIET_MINUTES:-10}
# Password "zeltest".
hash=pbkdf2-sha256:1000:7a656c73616c7431:149ee69d0ad2a96090597539b683037e0b4096205474c1eb6633eaf642761857
mkdir -p "$dir/node" "$dir/bus"
cp -p "$top"/demo/autoexec.bat "$top"/demo/zel.cfg "$dir/node/"
rm -f "$dir/console"
mkfifo "$dir/console"
cd "$dir/node"
# The console stays open on descriptor 9 for the node's whole life.
env ZEL_NO_RT="${ZEL_NO_RT:-0}" ZEL_TELNET_PORT=23 ZEL_TELNET_PASSWORD_HASH=$hash \
  ZEL_TELNET_LOGIN_TIMEOUT="${SOAK_LOGIN_TIMEOUT:-30}" ZEL_SIM_CANBUS_DIR="$dir/bus" \
  ZEL_SIM_RECORD="$dir/node.rec" taskset -c "$node_cpu" "$prog" \
  <"$dir/console" >"$dir/node.out" 2>"$dir/node.err" &
node=$!
exec 9>"$dir/console"
echo "$node" >"$dir/node.pid"
trap 'kill -KILL $node 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  grep -q "Init User Shell" "$dir/node.out" 2>/dev/null && break
  sleep 0.1
done
sleep 5
taskset -c "$driver_cpu" python3 "$top/tools/memsample.py" "$node" --every "${SOAK_EVERY:-60}" --out "$dir/mem.txt" &
sampler=$!
SOAK_START=$(date +%s)
taskset -c "$driver_cpu" python3 "$top/tools/churn.py" --console "$dir/console" --canbus "$dir/bus" \
  --login-timeout "${SOAK_LOGIN_TIMEOUT:-30}" --minutes "$minutes" "$@" >"$dir/churn.out" 2>&1 || true
echo "clients stopped at $(( $(date +%s) - SOAK_START )) s" >>"$dir/churn.out"
sleep $((quiet * 60))
kill "$sampler" 2>/dev/null || true
python3 "$top/tools/memsample.py" "$node" --once >>"$dir/mem.txt" || true
echo quit >&9
sleep 2
