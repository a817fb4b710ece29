#!/bin/sh
# The start-up of zelapp-nalb, node 1 of the cabinet, on each board it can
# find: the Stov board (23) with and without the teach pendant's link
# (interface 7), the test adapter (255) and an unknown board. Checked on the
# running program: the console's lines in their order, the recorded board
# actions ("hostname node1", the mounts), the front LEDs' walk, the UDP
# servers that answer, the bridge to the pendant's unit, "startqalserver" only where the start-up does not
# start them, the Ctrl-C window and the automount of the shared data
# directory when there is no start-up file of its own.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work nalbstartup
tools=$(cd "$(dirname "$0")/../../tools" && pwd)
port=$((20000 + $$ % 20000))

nalb_node() {   # name, settings...
  _n=$1
  shift
  start_node "$nalb" "$_n" ZEL_QAL_PORT=$port ZEL_SIM_LED_FILE="$work/$_n.leds" ZEL_SIM_LED_LOG="$work/$_n.ledlog" "$@"
}

# True when the QAL server at address $1 answers a request for its start-up
# state (255/1).
answers() {
  PYTHONPATH="$tools" python3 - "$1" "$port" <<'PY'
import sys
from qalclient import Client, ask, Refused
c = Client(int(sys.argv[2]), host=sys.argv[1], timeout=1.5)
try:
    ask(c, [0xFF, 0, 1])
except Refused:
    sys.exit(1)
PY
}

# The error code of 263 or 264 (sub-command $2) at 127.0.0.1, "ok" when it
# answered without error, "none" without an answer.
family_error() {
  PYTHONPATH="$tools" python3 - "$port" "$1" "$2" <<'PY'
import sys
from qalclient import Client, ask, Refused
c = Client(int(sys.argv[1]), timeout=2)
try:
    ask(c, [0xFF, int(sys.argv[2]) - 255, int(sys.argv[3])])
    print("ok")
except Refused as e:
    print("none" if e.code is None else e.code)
PY
}

# The lines $2... appear in file $1 in this order.
in_order() {
  _f=$1
  shift
  _at=0
  for _l do
    _n=$(grep -nF -- "$_l" "$_f" | cut -d: -f1 | awk -v a="$_at" '$1 > a {print; exit}')
    [ -n "$_n" ] || fail "\"$_l\" missing or out of order"
    _at=$_n
  done
}

# ---- the Stov board, its own start-up file
printf 'ver\n' >"$work/autoexec.bat"
nalb_node stov
in_order "$out" "ZEL version 4.60.4 (build 5, " "System Init" " - board type STOV, " "DeviceNet1 Init" \
  "MAC-ID       : 1" "Telnet Server Init" "Hit Ctrl-C to skip autoexec.bat" "** Build Name   : zelapp-nalb" \
  "Init User Shell"
grep -q "^    ZEL process control" "$out" || fail "no notice line under the banner"
# No controller image lies here, the usual case: the info line and no
# check report.
grep -qF "info: no StovParl.HEX file found" "$out" || fail "no line telling that there is no controller image"
grep -F "Check (" "$out" "$work/stov.err" && fail "a check report at a start without a controller image"
grep -qxF "system hostname node1" "$work/stov.rec" || fail "host name not set to node1: $(cat "$work/stov.rec")"
! grep -q "mount" "$work/stov.rec" || fail "a local start-up file, yet the start-up mounted: $(cat "$work/stov.rec")"
grep -qF "not found, switching to automount" "$out" && fail "automount with a local start-up file"
# The walk over the LEDs 2 to 5 (0 and 1 are not on this board), each step
# 250 ms after the one before (longer on a busy machine, never shorter).
walk=$(head -n 9 "$work/stov.ledlog" | awk '{printf "%s:%s ", $2, $3}')
[ "$walk" = "5:1 5:0 4:1 5:1 4:0 3:1 2:1 3:0 2:0 " ] || fail "LED walk: $walk"
steps=$(head -n 9 "$work/stov.ledlog" | awk 'NR == 1 {t = $1} NR == 2 || NR == 4 || NR == 7 || NR == 9 {d = $1 - t; if (d < 240 || d > 2000) bad = 1; t = $1} END {print bad ? "bad" : "ok"}')
[ "$steps" = ok ] || fail "LED walk not in 250 ms steps: $(head -n 9 "$work/stov.ledlog")"
# The protocol server of interface 0 runs from the start-up; no command
# starts servers here.
answers 127.0.0.1 || fail "no UDP server on 127.0.0.1"
ask "startqalserver" "Unknown command: 'startqalserver'" || fail "startqalserver exists on the Stov board"
# The Stov board's commands of the protocol.
[ "$(family_error 263 1)" = ok ] || fail "263/1 does not answer: $(family_error 263 1)"
[ "$(family_error 264 5)" = 2 ] || fail "264/5 not \"cmd not found\""
kill_program

# ---- the Stov board with an address on interface 7: its server too
nalb_node link ZEL_QAL_BIND=127.0.0.1,0.0.0.0,0.0.0.0,127.0.0.4,0.0.0.0,0.0.0.0,127.0.0.7,127.0.0.8
for a in 127.0.0.1 127.0.0.4 127.0.0.7 127.0.0.8; do answers "$a" || fail "no UDP server on $a"; done
ask "task" "LorvanBridge" || fail "no bridge to the pendant's unit with interface 7"
kill_program
nalb_node nolink ZEL_QAL_BIND=127.0.0.1,0.0.0.0,0.0.0.0,127.0.0.4,0.0.0.0,0.0.0.0,127.0.0.7
answers 127.0.0.7 || fail "no UDP server on 127.0.0.7"
answers 127.0.0.8 && fail "a server on interface 7 without its address"
ask "task" "Console" || fail "no task list"
answer | grep -q "LorvanBridge" && fail "a bridge without interface 7"
kill_program

# ---- the Stov board whose FPGA does not load: the fault, no servers, no
# second network, but its shells
nalb_node nofpga ZEL_SIM_FAULT=stovfpga
in_order "$out" "*** Fatal Error: BoardInit failure" "DeviceNet1 Init" "Telnet Server Init" "Init User Shell"
answers 127.0.0.1 && fail "a failed Stov board started its servers"
ask "dn2 start" "Unknown command: 'dn2'" || fail "a failed Stov board has the second network"
i=0
until [ "$(cut -c5-6 "$work/nofpga.leds" 2>/dev/null)" = 10 ]; do
  i=$((i + 1)); [ $i -lt 50 ] || fail "failed Stov board: module status LEDs $(cat "$work/nofpga.leds")"; sleep 0.1
done
kill_program

# ---- the test adapter: "startqalserver", no Stov commands
nalb_node adapter ZEL_SIM_BOARD_TYPE=255
grep -qF "*** Warning: Running on TestAdapter board ***" "$out" || fail "255: no warning"
grep -qF "BoardInit failure" "$out" && fail "255: bring-up failed"
answers 127.0.0.1 && fail "255: a server before startqalserver"
send "startqalserver"
i=0
until answers 127.0.0.1; do i=$((i + 1)); [ $i -lt 20 ] || fail "255: startqalserver started no server"; done
# No pressure unit here: the second DeviceNet network gets "can1".
ask "dn2 start" "DeviceNet setup on CAN2 with Mac Id 1" 150 || fail "255: the second network does not get can1"
for f in "263 0" "263 1" "264 0" "264 1"; do
  [ "$(family_error $f)" = 2 ] || fail "255: $f not \"cmd not found\": $(family_error $f)"
done
kill_program

# ---- an unknown board: the fatal lines, the node's fault, and the node
# still reachable on its console and by telnet
tport=$((port + 1))
nalb_node unknown ZEL_SIM_APPID=7 ZEL_TELNET_PORT=$tport ZEL_TELNET_ADDR=127.0.0.1
in_order "$out" "$(printf '*** Fatal Error: Running on %-18s' Undefined)" "*** STOV required" \
  "*** Fatal Error: BoardInit failure" "DeviceNet1 Init" "Telnet Server Init" "Init User Shell"
# The board support tells of the unknown board once.
[ "$(grep -c "^FATAL ERROR: unknown board (7)!" "$out")" = 1 ] || fail "unknown board: not told once"
ask "ver" "** Build Name   : zelapp-nalb" || fail "unknown board: no console"
python3 -c "import socket; socket.create_connection(('127.0.0.1', $tport), 3).close()" ||
  fail "unknown board: no telnet server"
# The module status LED shows the major unrecoverable fault: red (4) on,
# green (5) off.
i=0
until [ "$(cut -c5-6 "$work/unknown.leds" 2>/dev/null)" = 10 ]; do
  i=$((i + 1)); [ $i -lt 50 ] || fail "unknown board: module status LEDs $(cat "$work/unknown.leds")"; sleep 0.1
done
kill_program

# ---- without a start-up file of its own: Ctrl-C in the window skips
# everything; else node 1 mounts the main computer's export and runs its
# folder's file. Each run in a network namespace of its own, which has the
# main computer's network.
root="$work/nfsroot"
mkdir -p "$root/home/zeldata/node1" "$root/internal/firmware" "$work/bare" || fail "export root"
printf 'ver\n' >"$root/home/zeldata/node1/autoexec.bat"
bare_node() {   # name
  rm -f "$work/bare/autoexec.bat" "$work/$1.out" "$work/in"
  rm -rf "$work/bare/zeldata" "$work/bare/firmware"
  mkfifo "$work/in" || fail "mkfifo"
  (cd "$work/bare" && exec unshare -n sh -c 'ip link set lo up &&
      ip link add zst0 type veth peer name zst1 && ip addr add 172.16.0.2/24 dev zst0 &&
      ip link set zst0 up && ip link set zst1 up && exec "$@"' _ \
    env ZEL_NO_RT=1 ZEL_TELNET_PORT=0 ZEL_QAL_PORT=$port ZEL_SIM_RECORD="$work/$1.rec" ZEL_SIM_NFS_ROOT="$root" "$nalb" \
    <"$work/in" >"$work/$1.out" 2>"$work/$1.err") &
  pid=$!
  exec 3>"$work/in"
  out="$work/$1.out"
}
bare_node skipped
wait_for "$out" "Hit Ctrl-C to skip autoexec.bat" 60 alive || fail "no Ctrl-C window"
kill -INT "$pid"
wait_for "$out" "Init User Shell" 60 alive || fail "Ctrl-C: no console shell"
grep -qF " aborted (skipped)" "$out" || fail "Ctrl-C: no \" aborted (skipped)\""
grep -qF "switching to automount" "$out" && fail "Ctrl-C: automount tried"
grep -q "mount" "$work/skipped.rec" && fail "Ctrl-C: mounted: $(cat "$work/skipped.rec")"
ask "ver" "** Build Name   : zelapp-nalb" || fail "Ctrl-C: no console"
kill_program

bare_node automount
wait_for "$out" "Init User Shell" 90 alive || fail "automount: no console shell"
in_order "$out" "not found, switching to automount" "mounted '172.16.0.1:/home/zeldata' on './zeldata'" \
  "** Build Name   : zelapp-nalb" "AutoUpdate mount init : OK" "Init User Shell"
grep -q "mount .*172.16.0.1:/home/zeldata ./zeldata" "$work/automount.rec" || fail "automount: not recorded"
grep -q "mount .*172.16.0.1:/internal/firmware " "$work/automount.rec" || fail "firmware mount: not recorded"
kill_program

echo "PASS: start-up of zelapp-nalb on the Stov board, its link, the test adapter and an unknown board"
exit 0
