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

[ $# -ge 1 ] || { echo "usage: $0 zelapp-mirt [zelapp-nalb]" >&2; exit 2; }
mirt=$(abspath "$1")
[ -x "$mirt" ] || { echo "FAIL: program $1 not found or not executable" >&2; exit 1; }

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

start_program mirt env ZEL_NO_RT=1 ZEL_TELNET_PORT=0 ZEL_SIM_RECORD="$work/mirt.rec" "$mirt"
out="$work/mirt.out"
wait_for "$out" "Init User Shell" 20 alive || fail "no console shell"

# Sends command $1 and waits (up to $3 tenths of a second, 100 unless
# given) for text $2 in the output after the command's mark: a word the
# shell answers as an unknown command just before it.
n=0
run() {
  n=$((n + 1))
  echo "mark-$n" >&3
  echo "$1" >&3
  _t=0
  until after "$n" | grep -qF -- "$2"; do
    _t=$((_t + 1))
    [ "$_t" -le "${3:-100}" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
# Sends command $1 (waiting for its answer $2), then repeats query $3 until
# text $4 shows: timed writes reach the outputs a moment later.
settle() {
  run "$1" "$2" || return 1
  _p=0
  until run "$3" "$4" 5; do
    _p=$((_p + 1))
    [ "$_p" -le 20 ] || return 1
  done
}
# The output after mark $1.
after() { sed -n "/Unknown command: 'mark-$1'/,\$p" "$out"; }

echo "cfg load app.cfg" >&3
# The two bad entries make the load report an error; the rest is made.
wait_for "$out" "loading config file 'app.cfg' ->  error" 20 alive || fail "configuration not loaded"
run "zel elog" "arg1=dev not found, arg2=app.cfg, arg3=17" || fail "no 'dev not found' for Gun3"
after "$n" | grep -qF "arg1=dupl name, arg2=app.cfg, arg3=15" || fail "no 'dupl name' for the second Gun1"

# Paint on: needle (Digout1) and fluid (Anout1 -> Anin1) follow.
run "zel Gun1 wp AirPreTrig 50" "   3) AirPreTrig  : 50 ms" || fail "parameter not written"
run "zel Gun1 ws Enable 1 0" "   1) Enable          : true " || fail "not enabled"
run "zel Sel ws FilterNo 1 0" "   4) FilterNo        : 1 " || fail "filter 1 not selected"
settle "zel Gun1 ws Fluid 3 0" "Gun1 signals:" "zel Gun1 ws" "   4) Fluid           : 3.00 volt " || fail "fluid not on"
after "$n" | grep -qF "   3) Needle          : on " || fail "needle not on with the paint"
settle "zel Gun1 ws Atom 2 0" "Gun1 signals:" "zel Gun1 ws" "   5) Atom            : 2.00 volt " || fail "atomising air not on"
settle "digin" "|" "digin" "| 1| 0| 0| 0|" || fail "needle output not read back"
tries=0
until run "zel Anin1 ws" "   3) Value           : 3.00 volt " 5; do
  tries=$((tries + 1))
  [ "$tries" -le 40 ] || fail "fluid loop did not settle at 3 V"
done
# The filter switch hands the settled value over: the wider mean reads
# 3.00 at once instead of starting from nothing.
echo "zel Sel ws FilterNo 2 0" >&3
run "zel Anin1 ws" "Anin1 signals:" || fail "no Anin1"
after "$n" | grep -qF "   3) Value           : 3.00 volt " || fail "filter switch made the value jump"
run "zel Sel ws" "   4) FilterNo        : 2 " || fail "filter 2 not selected"
after "$n" | grep -qF "      Status : 0x00000002" || fail "selector filter shows no user"
run "zel Sel ws FilterNo 5 0" "signal 'FilterNo' could not be set" || fail "missing member not refused"
run "zel elog" "code=3226, arg1=Sel/FilterNo" || fail "no event 3226"

# Latch the alarm: enabled while disconnected (blocked), without auto
# acknowledge; reconnecting leaves it set.
run "zel Gun1 wp AlarmAutoAck 0" "   7) AlarmAutoAck: 0" || fail "AlarmAutoAck not written"
settle "zel Gun1 ws Enable 0 0" "Gun1 signals:" "zel Gun1 ws" "   4) Fluid           : 0.00 volt " ||
  fail "Enable 0 did not kill the fluid"
settle "zel Gun1 ws" "Gun1 signals:" "zel Gun1 ws" "   3) Needle          : off " || fail "Enable 0 left the needle open"
run "zel Gun1 ws Connect 0 0" "   2) Connect         : false " || fail "not disconnected"
run "zel Gun1 ws Enable 1 0" "  10) Alarm           : true " || fail "alarm not latched"
run "zel Gun1 ws Connect 1 0" "   2) Connect         : true " || fail "not reconnected"
after "$n" | grep -qF "  10) Alarm           : true " || fail "alarm did not stay latched"
# Switching on is refused with event 3224; switching off never is.
for sig in Fluid HighVolt Atom; do
  run "zel Gun1 ws $sig 1 0" "signal '$sig' could not be set" || fail "$sig on not refused by the alarm"
done
run "zel elog" "code=3224, arg1=Gun1" || fail "no event 3224"
for sig in Fluid HighVolt Atom Shape Needle; do
  run "zel Gun1 ws $sig 0 0" "Gun1 signals:" || fail "no answer to $sig 0"
  after "$n" | grep -qF "could not be set" && fail "$sig 0 refused"
done
run "zel Gun1 ws Alarm 0 0" "  10) Alarm           : false " || fail "alarm not acknowledged"
settle "zel Gun1 ws HighVolt 1 0" "Gun1 signals:" "zel Gun1 ws" "   8) HighVolt        : on " ||
  fail "high voltage not on after the acknowledgement"

run "cfg dump ZEL" "CFG_END" || fail "no dump"
after "$n" | tr -d '\\\n' | tr -s ' ' >"$work/dump.txt"
grep -qF -- '-name "Gun1" -use_needle "Digout1" -use_fluid "Anout1" -use_atom "Anout2" -use_shape "Digout2" -use_shape "Digout3" -use_highvolt "Digout4"' "$work/dump.txt" ||
  fail "Gun1 not in the dump with both shaping airs"
# Gun2 is the last applicator: nothing follows its one shaping air.
grep -qF -- '-name "Gun2" -use_needle "Digout5" -use_fluid "Digout6" -use_shape "Digout7" SELECTORFILTER' "$work/dump.txt" ||
  fail "Gun2 not in the dump with one shaping air"
grep -qF -- 'SELECTORFILTER:-name "Sel"' "$work/dump.txt" || fail "SELECTORFILTER not in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: applicator and selector filter in zelapp-mirt"
exit 0
