#!/usr/bin/env bash
# A cabinet of three boards on one simulated CAN bus, on this machine:
# node 1 shares a data directory (build/run/cabinet/nfsroot/home/zeldata,
# standing in for the main computer's export); nodes 5 and 6 have no start-up
# file of their own, mount node 1's share and run node<N>/autoexec.bat from
# it. Nodes 1 and 6 run in the background (their consoles are written to
# build/run/cabinet/n1.out and n6.out); node 5's console shell is this
# terminal. Try "who", "fo m", "node 6 ver", "rlogin 6", "rtc".
# Each node's telnet server listens on port 23 of its own loopback address
# (127.0.0.1, .5, .6) inside the cabinet's network namespace; the script
# prints the command that reaches it from another terminal. Node 1 serves
# QAL on 127.0.0.1:12288 there.
#   demo/cabinet.sh [zelapp-mirt]
# builds zelapp-mirt in build/run, unless the path of a built one is given.
# The mounts are real FUSE mounts: run as root. Everything runs in a mount
# and network namespace of its own, on a bus of its own
# (build/run/cabinet/bus). Ctrl-C, "quit" on node 5's console or the end of
# the terminal ends the cabinet: the three nodes are ended, the namespace
# and its mounts go with them and the bus's sockets are removed.
set -euo pipefail
app=""
if [ $# -gt 0 ]; then
  [ $# -eq 1 ] && [ -x "$1" ] && [ -f "$1" ] || { echo "usage: demo/cabinet.sh [path of a built zelapp-mirt]" >&2; exit 2; }
  app=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
fi
cd "$(dirname "$0")/.."
top=$(pwd)
. tools/setup.sh
zel_install cmake ninja-build g++ libfuse-dev fuse iproute2 util-linux
[ "$(id -u)" -eq 0 ] || { echo "the cabinet's mounts need root" >&2; exit 1; }

# Builds zelapp-mirt in build/run (the build's progress and errors shown).
build_app() {
  zel_build_run cabinet.sh zelapp-mirt
  app=$top/build/run/src/ZelApp/zelapp-mirt
}
[ -n "$app" ] || build_app

# One cabinet at a time: a second would remove the first one's files. The
# lock is held until the last node has ended.
mkdir -p build/run
exec 9>build/run/cabinet.lock
flock -n 9 || { echo "cabinet.sh: a cabinet of this tree is running already (build/run/cabinet.lock)" >&2; exit 1; }
cab=$top/build/run/cabinet
rm -rf "$cab"
mkdir -p "$cab"/nfsroot/home/zeldata/node{1,5,6} "$cab"/nfsroot/internal/firmware "$cab"/n{1,5,6}
printf 'startqalserver\n' >"$cab/nfsroot/home/zeldata/node1/autoexec.bat"
for n in 5 6; do printf 'ver\nfo m\n' >"$cab/nfsroot/home/zeldata/node$n/autoexec.bat"; done
cp demo/zel.cfg "$cab/nfsroot/home/zeldata/node5/"

# The cabinet names its bus on purpose: its nodes meet there and nowhere else.
export ZEL_SIM_CANBUS_DIR=$cab/bus ZEL_TELNET_PORT=23
exec unshare -m -n --propagation private bash -c '
  set -euo pipefail
  cab=$1 app=$2 top=$3
  ip link set lo up && ip link set lo multicast on
  # The main computer'"'"'s network, which the simulated NFS tools look for.
  ip link add zcab0 type veth peer name zcab1 && ip addr add 172.16.0.2/24 dev zcab0
  ip link set zcab0 up && ip link set zcab1 up

  # The terminal: node 5'"'"'s console, given back as it was found.
  exec 7<&0
  tty_mode=$(stty -g <&7 2>/dev/null || true)
  # Nodes 1 and 6 read a pipe that stays open and quiet.
  mkfifo "$cab/quiet"
  exec 6<>"$cab/quiet"
  pids=()
  ended=0
  end_cabinet() {
    [ "$ended" = 0 ] || return 0
    ended=1
    trap - INT TERM HUP
    local p left
    for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      left=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && left=1; done
      [ "$left" = 0 ] && break
      sleep 0.2
    done
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$cab/bus" "$cab/quiet"
    [ -z "$tty_mode" ] || stty "$tty_mode" <&7 2>/dev/null || true
    echo "cabinet ended: nodes 1, 5 and 6 stopped (their consoles: $cab/n1.out, n6.out)" >&2
  }
  trap end_cabinet EXIT
  trap "exit 130" INT
  trap "exit 143" TERM
  trap "exit 129" HUP

  start() {   # name, MAC id, more settings
    local name=$1 mac=$2; shift 2
    (cd "$cab/$name" && exec env ZEL_SIM_MACID=$mac ZEL_SIM_RECORD="$cab/$name.rec" \
      ETHADDRESS=02:00:00:10:00:0$mac ZEL_TELNET_ADDR=127.0.0.$mac "$@" "$app" \
      <&6 >"$cab/$name.out" 2>&1 7<&-) &
    pids+=($!)
  }
  start n1 1 ZEL_SIM_NFS_ROOT="$cab/nfsroot"
  sleep 3
  start n6 6
  cat <<EOF
Cabinet of nodes 1, 5 and 6 on the bus $cab/bus.
Telnet to a node from another terminal, as root, inside the cabinet'"'"'s network namespace:
  node 1:  nsenter --target $$ --net telnet 127.0.0.1 23     (console: $cab/n1.out)
  node 5:  nsenter --target $$ --net telnet 127.0.0.5 23     (console: this terminal)
  node 6:  nsenter --target $$ --net telnet 127.0.0.6 23     (console: $cab/n6.out)
QAL of node 1:  nsenter --target $$ --net python3 $top/tools/qalclient.py list
Leave a telnet session with Ctrl-D on an empty line; "quit" there ends that node.
Ctrl-C here, or "quit" at node 5'"'"'s prompt, ends the whole cabinet.
EOF
  (cd "$cab/n5" && exec env ZEL_SIM_MACID=5 ZEL_SIM_RECORD="$cab/n5.rec" ETHADDRESS=02:00:00:10:00:05 \
    ZEL_TELNET_ADDR=127.0.0.5 "$app" <&7 6<&-) &
  pids+=($!)
  # Node 5 in the background, so that a signal reaches the trap at once.
  wait "${pids[2]}" || true
' _ "$cab" "$app" "$top"
