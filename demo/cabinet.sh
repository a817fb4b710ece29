#!/usr/bin/env bash
# A cabinet of three boards on one simulated CAN bus, on this machine:
# node 1 shares a data directory (build/run/cabinet/nfsroot/home/zeldata,
# standing in for the main computer's export); nodes 5 and 6 have no start-up
# file of their own, mount node 1's share and run node<N>/autoexec.bat from
# it. Nodes 1 and 6 run in the background (their consoles are written to
# build/run/cabinet/n1.out and n6.out); node 5's console shell is this
# terminal. Try "who", "fo m", "node 6 ver", "rlogin 6", "rtc".
# The mounts are real FUSE mounts: run as root. Everything runs in a mount
# and network namespace of its own; Ctrl-C ends the cabinet, and the
# namespace, its mounts and the three nodes go with it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
. tools/setup.sh
zel_install cmake ninja-build g++ libfuse-dev fuse iproute2 util-linux
[ "$(id -u)" -eq 0 ] || { echo "the cabinet's mounts need root" >&2; exit 1; }

cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_TESTS=OFF -DZEL_BENCH=OFF >/dev/null
cmake --build build/run --target zelapp-mirt >/dev/null
cab=$top/build/run/cabinet
rm -rf "$cab"
mkdir -p "$cab"/nfsroot/home/zeldata/node{1,5,6} "$cab"/nfsroot/internal/firmware "$cab"/n{1,5,6}
printf 'startqalserver\n' >"$cab/nfsroot/home/zeldata/node1/autoexec.bat"
for n in 5 6; do printf 'ver\nfo m\n' >"$cab/nfsroot/home/zeldata/node$n/autoexec.bat"; done
cp demo/zel.cfg "$cab/nfsroot/home/zeldata/node5/"

export ZEL_SIM_CANBUS_DIR=$cab/bus ZEL_TELNET_PORT=0
exec unshare -m -n --propagation private bash -c '
  set -e
  cab=$1 app=$2
  ip link set lo up && ip link set lo multicast on
  # The main computer'"'"'s network, which the simulated NFS tools look for.
  ip link add zcab0 type veth peer name zcab1 && ip addr add 172.16.0.2/24 dev zcab0
  ip link set zcab0 up && ip link set zcab1 up
  start() {   # name, MAC id, more settings
    local name=$1 mac=$2; shift 2
    # Its console reads a pipe that stays open and quiet.
    (cd "$cab/$name" && sleep infinity | env ZEL_SIM_MACID=$mac ZEL_SIM_RECORD="$cab/$name.rec" \
      ETHADDRESS=02:00:00:10:00:0$mac "$@" "$app" >"$cab/$name.out" 2>&1) &
  }
  start n1 1 ZEL_SIM_NFS_ROOT="$cab/nfsroot"
  sleep 3
  start n6 6
  trap "kill 0" EXIT
  cd "$cab/n5"
  ZEL_SIM_MACID=5 ZEL_SIM_RECORD="$cab/n5.rec" ETHADDRESS=02:00:00:10:00:05 "$app"
' _ "$cab" "$top/build/run/src/ZelApp/zelapp-mirt"
