#!/bin/sh
# The applicator and the selector filter in the running program. On the
# simulated board the digital outputs "DigoutN" are read back by "DiginN"
# and "AnoutN" drives a first-order process read by "AninN". A
# configuration file makes an applicator "Gun1" (needle Digout1, fluid
# Anout1, atomising air Anout2, shaping airs Digout2 and Digout3, high
# voltage Digout4), a second one "Gun2" with a single shaping air, a
# selector filter "Sel" over the mean filters "Sel1" and "Sel2" on
# "Anin1/Value", and two bad entries ("dupl name", "dev not found").
# "zel ... ws/wp" then drive the paint sequence, latch the alarm, show that
# the alarm refuses switching on (event 3224) but never off, and switch the
# filter, whose new member takes over the settled value without a jump.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work applicator

cat >"$work/app.cfg" <<'CFG'
ZEL:CFG_2.0::
SELECTORFILTER:
-name "Sel"
MEANFILTER:
-name "Sel1" -size 4
MEANFILTER:
-name "Sel2" -size 8
FILTERASSIGN:
-path "Anin1/Value" -use_filter "Sel"
APPLICATOR:
-name "Gun1" -use_needle "Digout1" -use_fluid "Anout1" -use_atom "Anout2" -use_shape "Digout2" -use_shape "Digout3" -use_highvolt "Digout4"
APPLICATOR:
-name "Gun2" -use_needle "Digout5" -use_fluid "Digout6" -use_shape "Digout7"
APPLICATOR:
-name "Gun1" -use_needle "Digout8" -use_fluid "Digout9"
APPLICATOR:
-name "Gun3" -use_needle "NoSuchDevice" -use_fluid "Digout9"
CFG_END
CFG

start_node "$mirt" mirt

# Sends command $1 (waiting for its answer $2), then repeats query $3 until
# text $4 shows in its answer: timed writes reach the outputs a moment later.
settle() {
  ask "$1" "$2" || return 1
  _p=0
  until ask "$3" "$4" 5; do
    _p=$((_p + 1))
    [ "$_p" -le 20 ] || return 1
  done
}

echo "cfg load app.cfg" >&3
# The two bad entries make the load report an error; the rest is made.
wait_for "$out" "loading config file 'app.cfg' ->  error" 20 alive || fail "configuration not loaded"
ask "zel elog" "arg1=dev not found, arg2=app.cfg, arg3=17" || fail "no 'dev not found' for Gun3"
answer | grep -qF "arg1=dupl name, arg2=app.cfg, arg3=15" || fail "no 'dupl name' for the second Gun1"

# Paint on: needle (Digout1) and fluid (Anout1 -> Anin1) follow.
ask "zel Gun1 wp AirPreTrig 50" "   3) AirPreTrig  : 50 ms" || fail "parameter not written"
ask "zel Gun1 ws Enable 1 0" "   1) Enable          : true " || fail "not enabled"
ask "zel Sel ws FilterNo 1 0" "   4) FilterNo        : 1 " || fail "filter 1 not selected"
settle "zel Gun1 ws Fluid 3 0" "Gun1 signals:" "zel Gun1 ws" "   4) Fluid           : 3.00 volt " || fail "fluid not on"
answer | grep -qF "   3) Needle          : on " || fail "needle not on with the paint"
settle "zel Gun1 ws Atom 2 0" "Gun1 signals:" "zel Gun1 ws" "   5) Atom            : 2.00 volt " || fail "atomising air not on"
settle "digin" "|" "digin" "| 1| 0| 0| 0|" || fail "needle output not read back"
tries=0
until ask "zel Anin1 ws" "   3) Value           : 3.00 volt " 5; do
  tries=$((tries + 1))
  [ "$tries" -le 40 ] || fail "fluid loop did not settle at 3 V"
done
# The filter switch hands the settled value over: the wider mean reads
# 3.00 at once instead of starting from nothing.
echo "zel Sel ws FilterNo 2 0" >&3
ask "zel Anin1 ws" "Anin1 signals:" || fail "no Anin1"
answer | grep -qF "   3) Value           : 3.00 volt " || fail "filter switch made the value jump"
ask "zel Sel ws" "   4) FilterNo        : 2 " || fail "filter 2 not selected"
answer | grep -qF "      Status : 0x00000002" || fail "selector filter shows no user"
ask "zel Sel ws FilterNo 5 0" "signal 'FilterNo' could not be set" || fail "missing member not refused"
ask "zel elog" "code=3226, arg1=Sel/FilterNo" || fail "no event 3226"

# Latch the alarm: enabled while disconnected (blocked), without auto
# acknowledge; reconnecting leaves it set.
ask "zel Gun1 wp AlarmAutoAck 0" "   7) AlarmAutoAck: 0" || fail "AlarmAutoAck not written"
settle "zel Gun1 ws Enable 0 0" "Gun1 signals:" "zel Gun1 ws" "   4) Fluid           : 0.00 volt " ||
  fail "Enable 0 did not kill the fluid"
settle "zel Gun1 ws" "Gun1 signals:" "zel Gun1 ws" "   3) Needle          : off " || fail "Enable 0 left the needle open"
ask "zel Gun1 ws Connect 0 0" "   2) Connect         : false " || fail "not disconnected"
ask "zel Gun1 ws Enable 1 0" "  10) Alarm           : true " || fail "alarm not latched"
ask "zel Gun1 ws Connect 1 0" "   2) Connect         : true " || fail "not reconnected"
answer | grep -qF "  10) Alarm           : true " || fail "alarm did not stay latched"
# Switching on is refused with event 3224; switching off never is.
for sig in Fluid HighVolt Atom; do
  ask "zel Gun1 ws $sig 1 0" "signal '$sig' could not be set" || fail "$sig on not refused by the alarm"
done
ask "zel elog" "code=3224, arg1=Gun1" || fail "no event 3224"
for sig in Fluid HighVolt Atom Shape Needle; do
  ask "zel Gun1 ws $sig 0 0" "Gun1 signals:" || fail "no answer to $sig 0"
  answer | grep -qF "could not be set" && fail "$sig 0 refused"
done
ask "zel Gun1 ws Alarm 0 0" "  10) Alarm           : false " || fail "alarm not acknowledged"
settle "zel Gun1 ws HighVolt 1 0" "Gun1 signals:" "zel Gun1 ws" "   8) HighVolt        : on " ||
  fail "high voltage not on after the acknowledgement"

ask "cfg dump ZEL" "CFG_END" || fail "no dump"
answer | tr -d '\\\n' | tr -s ' ' >"$work/dump.txt"
grep -qF -- '-name "Gun1" -use_needle "Digout1" -use_fluid "Anout1" -use_atom "Anout2" -use_shape "Digout2" -use_shape "Digout3" -use_highvolt "Digout4"' "$work/dump.txt" ||
  fail "Gun1 not in the dump with both shaping airs"
# Gun2 is the last applicator: nothing follows its one shaping air.
grep -qF -- '-name "Gun2" -use_needle "Digout5" -use_fluid "Digout6" -use_shape "Digout7" SELECTORFILTER' "$work/dump.txt" ||
  fail "Gun2 not in the dump with one shaping air"
grep -qF -- 'SELECTORFILTER:-name "Sel"' "$work/dump.txt" || fail "SELECTORFILTER not in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: applicator and selector filter in zelapp-mirt"
exit 0
