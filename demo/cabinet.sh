#!/usr/bin/env bash
# The cabinet of the product on one machine: the nine nodes of
# demo/cabinet.nodes on one simulated CAN bus per network, with the field
# devices (demo/cabinet_peers.py: servo drives, remote I/O, the pressure
# unit) on the buses.
# Node 1 is zelapp-nalb on the Nalb board with its Stov board: it shares the
# data directory (build/run/cabinet/nfsroot/home/zeldata, standing in for
# the main computer's export), keeps the cabinet's clock and is the main
# computer's path to every node. The other nodes are zelapp-mirt on several
# board types; none has a start-up file of its own: each mounts node 1's
# share and runs node<N>/autoexec.bat from it, which starts its QAL server
# and loads node<N>/cabinet.cfg (the variable device "Cab<N>").
# Node 5's console shell is this terminal; the other consoles are written
# to build/run/cabinet/n<N>.out. Try "who", "fo m", "node 6 ver",
# "rlogin 6", "rtc", "zel task"; on node 1 (telnet) "saf gd".
# Each node's telnet server listens on port 23 of its own loopback address
# 127.0.0.<N> inside the cabinet's network namespace, its QAL server on
# port 12288 of the same address, and its multicasts leave from there; the
# script prints the command that reaches each from another terminal. The
# main computer is 127.0.0.200 (node 1's ZEL_MC_ADDRESS).
#   demo/cabinet.sh [zelapp-mirt zelapp-nalb]
# builds both programs in build/run, unless the paths of built ones are
# given.
#   demo/cabinet.sh restart <N>
# from another terminal starts node N again, once it has ended, in its
# folder inside the running cabinet's namespaces with the same settings; its
# console is appended to build/run/cabinet/n<N>.out and it ends with the
# cabinet. (Node 5's console is the cabinet's terminal: its end ends the
# cabinet.)
# The mounts are real FUSE mounts: run as root. Everything runs in a mount
# and network namespace of its own, on buses of its own
# (build/run/cabinet/bus, bus1). Ctrl-C, "quit" on node 5's console or the
# end of the terminal ends the cabinet: every node and field device is
# ended, the namespace and its mounts go with them and the buses' sockets
# are removed.
set -euo pipefail

# "restart <N>": the running cabinet starts node N again (it answers in
# restart.ans).
if [ "${1:-}" = restart ]; then
  cd "$(dirname "$0")/.."
  cab=$(pwd)/build/run/cabinet
  [ $# -eq 2 ] && [[ $2 =~ ^[0-9]+$ ]] || { echo "usage: demo/cabinet.sh restart <MAC id of a node>" >&2; exit 2; }
  [ "$(id -u)" -eq 0 ] || { echo "the cabinet runs as root: restart its nodes as root" >&2; exit 1; }
  if [ ! -e build/run/cabinet.lock ] || flock -n build/run/cabinet.lock true; then
    echo "cabinet.sh: no cabinet of this tree is running" >&2
    exit 1
  fi
  exec 8>"$cab/restart.lock"
  flock 8
  rm -f "$cab/restart.ans"
  printf '%s\n' "$((10#$2))" >"$cab/restart.req"
  kill -USR1 "$(cat "$cab/cabinet.pid")" || { echo "cabinet.sh: the cabinet does not answer" >&2; exit 1; }
  for _ in $(seq 50); do
    [ -e "$cab/restart.ans" ] && break
    sleep 0.1
  done
  [ -e "$cab/restart.ans" ] || { echo "cabinet.sh: the cabinet does not answer" >&2; exit 1; }
  cat "$cab/restart.ans"
  grep -q "started again" "$cab/restart.ans"
  exit
fi

mirt="" nalb=""
if [ $# -gt 0 ]; then
  [ $# -eq 2 ] && [ -x "$1" ] && [ -f "$1" ] && [ -x "$2" ] && [ -f "$2" ] ||
    { echo "usage: demo/cabinet.sh [path of a built zelapp-mirt, of a built zelapp-nalb]" >&2; exit 2; }
  mirt=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
  nalb=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
fi
cd "$(dirname "$0")/.."
top=$(pwd)
. tools/setup.sh
zel_install cmake ninja-build g++ libfuse-dev fuse iproute2 util-linux python3
[ "$(id -u)" -eq 0 ] || { echo "the cabinet's mounts need root" >&2; exit 1; }

# Builds both programs in build/run (the build's progress and errors shown).
if [ -z "$mirt" ]; then
  zel_build_run cabinet.sh zelapp-mirt
  zel_build_run cabinet.sh zelapp-nalb
  mirt=$top/build/run/src/ZelApp/zelapp-mirt nalb=$top/build/run/src/ZelApp/zelapp-nalb
fi

# One cabinet at a time: a second would remove the first one's files. The
# lock is held until the last node has ended.
mkdir -p build/run
exec 9>build/run/cabinet.lock
flock -n 9 || { echo "cabinet.sh: a cabinet of this tree is running already (build/run/cabinet.lock)" >&2; exit 1; }
cab=$top/build/run/cabinet
rm -rf "$cab"
mkdir -p "$cab"/nfsroot/internal/firmware
nodes=()
while read -r mac prog type _; do
  case $mac in ''|'#'*) continue ;; esac
  nodes+=("$mac $prog $type")
done <demo/cabinet.nodes
# ZEL_CABINET_DEVICES (the cabinet bench's load): that many variable
# devices in all, shared out among the nodes' configurations.
many=$(( ${ZEL_CABINET_DEVICES:-0} / ${#nodes[@]} ))
for n in "${nodes[@]}"; do
  read -r mac prog _ <<<"$n"
  share=$cab/nfsroot/home/zeldata/node$mac
  mkdir -p "$share" "$cab/n$mac"
  # Node 1 (zelapp-nalb) starts its UDP servers by itself and loads the
  # Stov board's demo configuration (demo/nalb/zel.cfg: the safety hub, the
  # purge supervision, Man1, ...); every other node starts its server,
  # which also sends its multicasts.
  {
    if [ "$prog" = nalb ]; then
      cp demo/nalb/zel.cfg "$share/nalb.cfg" && printf 'cfg load nalb.cfg\n'
    else
      printf 'startqalserver\n'
    fi
    printf 'cfg load cabinet.cfg\n'
  } >"$share/autoexec.bat"
  # Node 1 runs "param" (output discarded) once the nodes it watches are
  # all back after one of them went offline: the place for what a restarted
  # node is to be told again. The demo's only checks that node 1's own
  # configuration is loaded.
  if [ "$prog" = nalb ]; then
    printf '# Run by node 1 after a node came back (see README, "Node watch").\nzel Cab%s ws\n' "$mac" \
      >"$share/param"
  fi
  {
    printf 'ZEL:CFG_2.0::\nVARIABLEDEVICE:\n-name "Cab%s"\n' "$mac"
    for ((i = 1; i < many; i++)); do printf -- '-name "Cab%s_%d"\n' "$mac" "$i"; done
    printf 'CFG_END\n'
  } >"$share/cabinet.cfg"
done

# The cabinet names its buses on purpose: its nodes meet there and nowhere else.
export ZEL_SIM_CANBUS_DIR=$cab/bus ZEL_SIM_CANBUS1_DIR=$cab/bus1 ZEL_TELNET_PORT=23
mkdir -p "$cab/bus/can0" "$cab/bus1"
chmod 700 "$cab/bus" "$cab/bus1"
exec unshare -m -n --propagation private bash -c '
  set -euo pipefail
  cab=$1 mirt=$2 nalb=$3 top=$4
  shift 4
  ip link set lo up && ip link set lo multicast on
  # The CAN controllers'"'"' receive queues as deep as a real controller'"'"'s
  # socket (256 frames, this namespace'"'"'s own setting): a node that falls
  # behind for a moment loses no frames, one that stops reading still does.
  echo 256 >/proc/sys/net/unix/max_dgram_qlen
  # The main computer'"'"'s network, which the simulated NFS tools look for.
  ip link add zcab0 type veth peer name zcab1 && ip addr add 172.16.0.2/24 dev zcab0
  ip link set zcab0 up && ip link set zcab1 up

  # The terminal: node 5'"'"'s console, given back as it was found.
  exec 7<&0
  tty_mode=$(stty -g <&7 2>/dev/null || true)
  # The other nodes read a pipe that stays open and quiet.
  mkfifo "$cab/quiet"
  exec 6<>"$cab/quiet"
  pids=()
  ended=0
  # Each node by MAC id: its process and its line of cabinet.nodes, for
  # "cabinet.sh restart <N>", which asks this shell by SIGUSR1.
  declare -A nodepid=() nodeline=()
  echo $$ >"$cab/cabinet.pid"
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
    rm -rf "$cab/bus" "$cab/bus1" "$cab/quiet" "$cab/cabinet.pid" "$cab/restart.req"
    [ -z "$tty_mode" ] || stty "$tty_mode" <&7 2>/dev/null || true
    echo "cabinet ended: all nodes and field devices stopped (consoles: $cab/n<N>.out)" >&2
  }
  trap end_cabinet EXIT
  trap "exit 130" INT
  trap "exit 143" TERM
  trap "exit 129" HUP

  # Field devices on the buses (in the cabinet, so that they end with it).
  (cd "$cab" && exec python3 -B "$top/demo/cabinet_peers.py" "$cab/bus/can0" "$cab/bus1" \
    "$top/tests/support" <&6 >"$cab/peers.out" 2>&1 7<&-) &
  pids+=($!)
  # The DeviceNet field devices check their MAC ids on the bus (about 2 s)
  # before the nodes that look them up start.
  for _ in $(seq 100); do
    grep -q "field devices up" "$cab/peers.out" 2>/dev/null && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.2
  done
  grep -q "field devices up" "$cab/peers.out" 2>/dev/null ||
    echo "cabinet.sh: the field devices are not on line (log: $cab/peers.out)" >&2

  # One node: MAC id, program, board type; its console on the terminal
  # when the fourth word is "terminal", appended to its file when it is
  # "again".
  start() {
    local mac=$1 prog=$2 type=$3 where=${4:-} app=$mirt more=()
    if [ "$prog" = nalb ]; then
      app=$nalb
      more=(ZEL_SIM_NFS_ROOT="$cab/nfsroot" ZEL_MC_ADDRESS=127.0.0.200 ZEL_QAL_TRUSTED=127.0.0.200,127.0.0.1)
    fi
    set -- env ZEL_SIM_MACID=$mac ZEL_SIM_BOARD_TYPE=$type ZEL_SIM_RECORD="$cab/n$mac.rec" \
      ETHADDRESS=$(printf "02:00:00:10:00:%02x" "$mac") ZEL_TELNET_ADDR=127.0.0.$mac \
      ZEL_QAL_BIND=127.0.0.$mac ZEL_QAL_MCAST_IF=127.0.0.$mac "${more[@]}" "$app"
    if [ "$where" = terminal ]; then
      (cd "$cab/n$mac" && exec "$@" <&7 6<&-) &
    elif [ "$where" = again ]; then
      (cd "$cab/n$mac" && exec "$@" <&6 >>"$cab/n$mac.out" 2>&1 7<&-) &
    else
      (cd "$cab/n$mac" && exec "$@" <&6 >"$cab/n$mac.out" 2>&1 7<&-) &
    fi
    pids+=($!)
    nodepid[$mac]=$!
    nodeline[$mac]="$mac $prog $type"
  }
  restart_node() {
    local mac ans
    mac=$(cat "$cab/restart.req" 2>/dev/null) || return 0
    rm -f "$cab/restart.req"
    if [ -z "${nodeline[$mac]:-}" ]; then
      ans="there is no node $mac in this cabinet"
    elif [ "$mac" = 5 ]; then
      ans="node 5 is the cabinet'"'"'s terminal: its end ends the cabinet"
    elif kill -0 "${nodepid[$mac]}" 2>/dev/null; then
      ans="node $mac is still running (pid ${nodepid[$mac]}): end it first (\"quit\" at its prompt)"
    else
      start ${nodeline[$mac]} again
      ans="node $mac started again (pid ${nodepid[$mac]}), its console appended to $cab/n$mac.out"
    fi
    printf "%s\n" "$ans" >"$cab/restart.ans.new" && mv "$cab/restart.ans.new" "$cab/restart.ans"
  }
  trap restart_node USR1
  # Node 1 first: the others mount its share. Node 5 comes last, on the
  # terminal.
  start $1
  sleep 3
  macs="" term=""
  for n in "$@"; do
    read -r mac _ <<<"$n"
    macs="$macs $mac"
    if [ "$mac" = 5 ]; then term=$n; elif [ "$mac" != 1 ]; then start $n; fi
  done
  echo "Cabinet of nodes ${macs# } on the buses $cab/bus and $cab/bus1."
  echo "Telnet to a node from another terminal, as root, inside the cabinet'"'"'s network namespace:"
  for mac in $macs; do
    where="console: $cab/n$mac.out"
    [ "$mac" = 5 ] && where="console: this terminal"
    printf "  node %s:  nsenter --target %s --net telnet 127.0.0.%s 23     (%s)\n" "$mac" "$$" "$mac" "$where"
  done
  cat <<EOF
QAL of node 1:  nsenter --target $$ --net python3 $top/tools/qalclient.py --host 127.0.0.1 list
The main computer (127.0.0.200) reaches every node through node 1, e.g.:
  nsenter --target $$ --net python3 $top/tools/qalclient.py --source 127.0.0.200 --via mac6 read Cab6 SetPoint
Field devices: mac20/UltraDrive, mac21/iDrive, mac30/Digin1 on network 1, can2/Kolv1 on node 1 (log: $cab/peers.out).
Leave a telnet session with Ctrl-D on an empty line; "quit" there ends that node;
$top/demo/cabinet.sh restart <N> (as root) starts node N again in the cabinet.
Ctrl-C here, or "quit" at node 5'"'"'s prompt, ends the whole cabinet.
EOF
  start $term terminal
  # Node 5 in the background, so that a signal reaches the trap at once. A
  # restart request (SIGUSR1) ends the wait; the cabinet waits on.
  node5=${pids[-1]}
  while :; do
    rc=0
    wait "$node5" || rc=$?
    [ "$rc" -gt 128 ] && kill -0 "$node5" 2>/dev/null && continue
    break
  done
' _ "$cab" "$mirt" "$nalb" "$top" "${nodes[@]}"
