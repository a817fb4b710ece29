#!/bin/sh
# The conveyor tracker in the running zelapp-nalb on the simulated Nalb/Stov
# board (board type 23), on the node "./run.sh --nalb" starts: its data
# directory is a copy of demo/nalb, whose start-up file loads the demo's
# configuration (the encoder TwoPhaseEnc1 takes fast channels 0 and 1).
# demo/nalb/conveyor.cfg makes the tracker "Conv1" on a conveyor "Belt" (a
# variable device in mm/s: its integral "Accu" is the conveyor position in
# mm) with the Stov interrupt input "IntDigin3" (fast channel 2) as the
# photo switch, whose falling edges (pulses from the board model's "fastin")
# are the sync signals. Played through the shell ("zel") and checked in the
# log on the console:
# - the README's recipe, in its order: wait, one object (connected at
#   once), the belt moves it; a second object while nobody waits is lost;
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

demo=$(cd "$(dirname "$0")/../../demo/nalb" && pwd)
cp "$demo"/* "$work/"
port=13198
start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_BOARD_CTL="$work/ctl" ZEL_QAL_PORT=$port
wait_for "$out" "loading config file 'zel.cfg' -> created" 20 alive || fail "the demo's configuration not loaded"
ask "zel TwoPhaseEnc1 ws" "TwoPhaseEnc1 signals:" || fail "the demo's encoder is not there"

ask "cfg load conveyor.cfg" "loading config file 'conveyor.cfg' ->" 100 || fail "conveyor.cfg not loaded"
answer | grep -qF "loading config file 'conveyor.cfg' -> created 2 item(s)" || fail "conveyor.cfg: $(answer)"
send "log o"
send "log d"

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
pulse() { board_ctl "fastin 2 1" "fastin 2 0"; }
# One object: pulses until signal $1 shows $2. An edge of the model can be
# missed on a loaded machine; a second sync while the belt stands is
# filtered.
object() {
  _p=0
  until pulse && until_sig "$1" "$2" 3; do
    _p=$((_p + 1)); [ "$_p" -lt 5 ] || return 1
  done
}
belt() { send "zel Belt ws SetPoint $1 0"; }
# Stops the belt and waits until the tracker sees it stand.
belt_stop() {
  belt 0
  until_sig Speed 0 20 || fail "the belt does not stop: speed $val"
}
# The number printed as $1 (e.g. "-100.0") as a whole number, cut.
int() { printf '%s\n' "$1" | sed 's/\..*//'; }
# Moves the belt until "Position" shows at least $1, then stops it.
belt_to() {
  belt 1000
  _n=0
  until sig Position && [ "$(int "$val")" -ge "$1" ]; do
    _n=$((_n + 1)); [ "$_n" -le 50 ] || fail "the belt does not carry the object to $1: $val"; sleep 0.1
  done
  belt_stop
}

# ---- the README's recipe: wait first, then the object
send "zel Conv1 ws WaitWobj 1 0"
until_sig WaitWobj true 5 || fail "recipe: WaitWobj does not read true: $val"
object Connected true || fail "recipe: the object is not connected at the sync"
is ObjectsInQ "0" || fail "recipe: the connected object stayed queued"
is Position "0.0" || fail "recipe: Position $val at the sync, not 0.0"
belt_to 200
# A second object while nobody waits: lost past the window's end (1000 on).
object ObjectsInQ 1 || fail "recipe: the second object was not queued"
from=$(lines)
belt 1000
wait_since "$from" "Conv1 : Object Lost!" 10 || fail "recipe: the second object was not lost"
belt_stop
is StWndPassed "1" || fail "recipe: StWndPassed $val"

# ---- the same tracker, emptied, with a window of 100..400
send "zel Conv1 ws ObjectsInQ 0 0"
until_sig StWndPassed 0 5 || fail "removing all objects left the lost count"
send "zel Conv1 ws Connected 0 0"
until_sig Connected false 5 || fail "the connected object was not dropped"
send "zel Conv1 wp SyncOffset 100"
send "zel Conv1 wp StWndWidth 300"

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
belt_to 200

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
