#!/bin/sh
# The conveyor tracker in the running zelapp-nalb on the simulated Nalb/Stov
# board (board type 23): a configuration makes the tracker "Conv1" on a
# conveyor "Belt" (a variable device in mm/s: its integral "Accu" is the
# conveyor position in mm) with the Stov interrupt input "IntDigin1" as the
# photo switch, whose falling edges (pulses from the board model's "fastin")
# are the sync signals. Played through the shell ("zel") and checked in the
# log on the console:
# - nothing queued: "Position" is minus the start offset;
# - waiting, then an object: it is connected once it reaches the window;
# - a second object while connected, and a sync right behind it that the
#   filter drops ("Syncsignal filtered");
# - nobody waits: the object passes its window and is lost ("Object
#   Lost!", "StWndPassed" 1); waiting while connected is refused;
# - the lost count goes first when an object is removed; dropping the
#   connected object; a redundant "stop waiting";
# - a sync written over QAL with a time stamp 15 s ahead of the node's
#   clock counts as now: the object is not put 1,500 mm ahead at 100 mm/s.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the board control"; exit 0; }
make_work conveyor

port=13198
start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_MACID=3 ZEL_SIM_BOARD_CTL="$work/ctl" ZEL_QAL_PORT=$port
send "log o"
send "log d"

cat >"$work/conv.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "Belt" -unit 13
CONVEYORTRACKER:
-name "Conv1" -use_input "Belt" -use_syncsig "IntDigin1"
CFG_END
CFG
ask "cfg load conv.cfg" "created" 100 || fail "configuration not loaded"
answer | grep -qF -- "->  error" && fail "configuration: errors: $(answer)"
send "zel Conv1 wp SyncOffset 100"
send "zel Conv1 wp StWndWidth 300"

# Sets $val to the signal $1 of Conv1 as "zel Conv1 ws" shows it (the
# value without its unit). Not in a subshell: ask counts its markers.
sig() {
  ask "zel Conv1 ws" "ObjectsInQ" || fail "Conv1 does not show its signals"
  val=$(answer | awk -v s="$1" '$2 == s && $3 == ":" { print $4; exit }')
}
# True when signal $1 shows $2 (the value in $val).
is() { sig "$1"; [ "$val" = "$2" ]; }
# Waits up to $3 s until signal $1 shows $2.
until_sig() {
  _w=0
  until is "$1" "$2"; do
    _w=$((_w + 1)); [ "$_w" -le "$(($3 * 5))" ] || return 1; sleep 0.2
  done
}
# One pulse of the photo switch: the falling edge is the sync.
pulse() { board_ctl "fastin 0 1" "fastin 0 0"; }
belt() { send "zel Belt ws SetPoint $1"; }
# Stops the belt and waits until the tracker sees it stand.
belt_stop() {
  belt 0
  until_sig Speed 0 20 || fail "the belt does not stop: speed $val"
}
# The number printed as $1 (e.g. "-100.0") as a whole number, cut.
int() { printf '%s\n' "$1" | sed 's/\..*//'; }

# ---- nothing queued: minus the offset
ask "zel Conv1 wp" "StWndWidth" || fail "no parameters"
answer | grep -q "StWndWidth *: *300" || fail "width not set: $(answer)"
is Position "-100.0" || fail "empty queue: Position $val, not -100.0"
is ObjectsInQ "0" || fail "queue not empty: $val"

# ---- waiting, an object, connected at the window
send "zel Conv1 ws WaitWobj 1"
until_sig WaitWobj true 5 || fail "WaitWobj does not read true: $val"
pulse
until_sig ObjectsInQ 1 5 || fail "the sync did not queue an object"
is Connected "false" || fail "connected before the window"
belt 1000
until_sig Connected true 10 || fail "not connected at the window"
belt_stop
is ObjectsInQ "0" || fail "the connected object stayed queued"
is WaitWobj "false" || fail "still waiting once connected"
# Move on to at least 200 past the start point, then stop.
belt 1000
_n=0
until sig Position && [ "$(int "$val")" -ge 200 ]; do
  _n=$((_n + 1)); [ "$_n" -le 50 ] || fail "connected object does not move: $val"; sleep 0.1
done
belt_stop

# ---- a second object, and a sync right behind it
from=$(lines)
pulse
until_sig ObjectsInQ 1 5 || fail "the second object was not queued"
# An edge of the model can be missed on a loaded machine: pulse again until
# one arrives; every one of them is filtered, none queues an object.
_n=0
until pulse && wait_since "$from" "Conv1 : Syncsignal filtered" 3; do
  _n=$((_n + 1)); [ "$_n" -lt 5 ] || fail "a sync right behind the last was not filtered"
done
is ObjectsInQ "1" || fail "the filtered sync queued an object"

# ---- waiting while connected is refused
from=$(lines)
send "zel Conv1 ws WaitWobj 1"
wait_since "$from" "Conv1 : WaitWobj when allready Connected! ; Ignored" 5 || fail "WaitWobj while connected not refused"
is WaitWobj "false" || fail "WaitWobj taken while connected"

# ---- nobody waits: lost at the end of its window (400 on)
from=$(lines)
belt 1000
wait_since "$from" "Conv1 : Object Lost!" 10 || fail "the object was not lost"
belt_stop
is StWndPassed "1" || fail "StWndPassed: $val"
is ObjectsInQ "0" || fail "the lost object stayed queued"

# ---- removing: the lost count first; dropping the connected object
send "zel Conv1 ws ObjectsInQ 1"
until_sig StWndPassed 0 5 || fail "removing did not take the lost count"
send "zel Conv1 ws Connected 0"
until_sig Connected false 5 || fail "the connected object was not dropped"
is Position "-100.0" || fail "nothing left: Position $val, not -100.0"
from=$(lines)
send "zel Conv1 ws WaitWobj 0"
wait_since "$from" "Conv1 : Redundant WaitWobj operation ; Ignored" 5 || fail "redundant stop not reported"

# ---- a sync stamped ahead of the clock counts as now
# The window reaches far, so that the object stays queued while it is read.
send "zel Conv1 wp StWndWidth 50000"
belt 100
until_sig Speed 100 20 || fail "the belt does not run at 100: speed $val"
cat >"$work/client.py" <<'PY'
# The sync signal written by name (0/4) with a time word 15 s ahead of the
# node's real-time clock (the host's clock on the simulated board), then
# the object's position read back (0/3).
import sys, time
from qalclient import Client, expect, tagged_int, tagged_number, text

c = Client(int(sys.argv[1]), timeout=5)
ahead = ((time.time_ns() // 500000 + 2 * 15000) | 1) & 0xFFFF
c.call([0, 4] + text("Conv1") + text("SyncSignal") + tagged_int(1) + list(ahead.to_bytes(2, "big")))
def read(name):
    return tagged_number(c.call([0, 3] + text("Conv1") + text(name)), 0)[0]
expect(read("ObjectsInQ") == 1, "the sync did not queue an object")
# Offset 100: taken as now the object is at -100 (and moves on at
# 100 mm/s); put 15 s ahead it would be near -1,600.
pos = read("Position")
print("Position %.1f" % pos)
expect(-150 < pos < 1000, "a sync stamped 15 s ahead put the object at %.1f mm" % pos)
print("client done")
PY
run_client "$port"
belt_stop

# The tracker is still there and the program alive.
kill -0 "$pid" || fail "program ended"
echo "PASS"
