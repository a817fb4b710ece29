#!/bin/sh
# Alarm devices in the running program: zelapp-mirt on the simulated board
# has two analog loops (output "AnoutN" drives a first-order process read by
# "AninN") and digital outputs "DigoutN". A configuration file makes a limit
# alarm on loop 1 that halts "Digout1" to "Digout10", a deviation alarm
# between the set point of loop 2 and the value of loop 1, a pot-life alarm
# on loop 2's accumulated value and a peak detector on loop 2. The loops are
# driven with "zel ... ws" and the alarms' signals and the events they raise
# ("zel elog") are checked; a second file holds entries that must be refused
# with their messages; "cfg dump" writes the alarms back.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work alarms

cat >"$work/alarms.cfg" <<'CFG'
ZEL:CFG_2.0::
LIMITALARM:
-name "Lim1" -supervise "Anin1" -notify "Digout1" -notify "Digout2" -notify "Digout3" -notify "Digout4" -notify "Digout5" -notify "Digout6" -notify "Digout7" -notify "Digout8" -notify "Digout9" -notify "Digout10"
DEVIATIONALARM:
-name "Dev1" -supervise "Anout2" -use_input "Anin1"
POTLIFEALARM:
-name "Pot1" -supervise "Anin2"
PEAKDETECTALARM:
-name "Peak1" -supervise "Anin2"
CFG_END
CFG

cat >"$work/bad.cfg" <<'CFG'
ZEL:CFG_2.0::
LIMITALARM:
-name "Lim2" -supervise "Anin1" -notify "Digout1" -notify "Digout2" -notify "Digout3" -notify "Digout4" -notify "Digout5" -notify "Digout6" -notify "Digout7" -notify "Digout8" -notify "Digout9" -notify "Digout10" -notify "Digout11"
DEVIATIONALARM:
-name "Dev2" -supervise "Anout2:Accu"
PEAKDETECTALARM:
-name "Peak2" -supervise "Anin2:NoSuchSignal"
CFG_END
CFG

start_node "$mirt" mirt

# Empties the event buffer, then asks for it until line $1 shows up.
elog_has() { poll "zel elog" "$1"; }

echo "cfg load alarms.cfg" >&3
wait_for "$out" "created 4 item(s)" 20 alive || fail "alarms not made"

# ---- limit alarm: loop 1 at 5 V, limits 2/8 V, warnings 3/7 V
echo "zel Anout1 ws SetPoint 5 0" >&3
poll "zel Anin1 ws" "   3) Value           : 5.00 volt " || fail "loop 1 not at 5 V"
for p in "MinVal 2" "MaxVal 8" "LowWarn 3" "HighWarn 7"; do echo "zel Lim1 wp $p" >&3; done
wait_for "$out" "   4) HighWarn    : 7.00 volt" 20 alive || fail "limits not set"
echo "zel elog" >&3
echo "zel Anout1 ws SetPoint 9 0" >&3
poll "zel Lim1 ws" "   5) ValTooHi        : on " || fail "limit alarm did not report too high"
elog_has "code=3207, arg1=Anin1" || fail "no too-high event"
# Digout1 is halted by the alarm: a write to it is refused.
echo "zel Digout1 ws" >&3
echo "zel Anout1 ws SetPoint 5 0" >&3
poll "zel Lim1 ws" "   7) ValWarnHi       : off " || fail "limit alarm did not clear"
sed -n '/Lim1 signals:/,/ValWarnHi/p' "$out" | tail -7 | grep -qF "   5) ValTooHi        : off " ||
  fail "too high not cleared"

# ---- deviation alarm: set point loop 2, actual loop 1 (5 V)
# The set point comes first: with set point 0 (supervised, "ZeroSup") the
# tight limits would see loop 1's 5 V as too high, and that stays latched
# over a set point change that follows. Loop 2 reaching 5 V shows that the
# set point has long reached the alarm; loop 1 is back at 5 V.
echo "zel Anout2 ws SetPoint 5 0" >&3
poll "zel Anin2 ws" "   3) Value           : 5.00 volt " || fail "loop 2 not at 5 V"
poll "zel Anin1 ws" "   3) Value           : 5.00 volt " || fail "loop 1 not back at 5 V"
for p in "AbsLimit 1" "RelLimit 0" "WarnLimit 50"; do echo "zel Dev1 wp $p" >&3; done
poll "zel Dev1 ws" "   3) Active          : off " || fail "deviation alarm active while in range"
echo "zel Anout1 ws SetPoint 7 0" >&3
poll "zel Dev1 ws" "   4) DevTooHi        : on " || fail "deviation alarm did not report too high"
elog_has "code=3209, arg1=Anin1" || fail "no deviation event"

# ---- pot-life alarm: loop 2 back to 0 V (no flow), pot life 11 s
echo "zel Anout2 ws SetPoint 0 0" >&3
echo "zel Pot1 wp WarnTime 10" >&3
echo "zel Pot1 ws TimeLeft 11 0" >&3
poll "zel Pot1 ws" "   4) WarnState       : on " || fail "pot-life warning not reached"
elog_has "warn, code=3213, arg1=Anin2" || fail "no pot-life warning event"
poll "zel Pot1 ws" "   3) TimedOut        : on " 30 0.5 || fail "pot life did not time out"
elog_has "error, code=3213, arg1=Anin2" || fail "no pot-life time-out event"
echo "zel Pot1 ws Enable 0 0" >&3

# ---- peak detection on loop 2: a pulse to 5 V, then back to 0 V
echo "zel Peak1 wp PosPeakDetect 3" >&3
echo "zel Peak1 ws DetectDelay 100 0" >&3
echo "zel Peak1 ws Enable 1 0" >&3
echo "zel Anout2 ws SetPoint 5 0" >&3
sleep 1
echo "zel Anout2 ws SetPoint 0 0" >&3
poll "zel Peak1 ws" "   5) PosPeakDetected : true " || fail "positive peak not detected"
sed -n '/Peak1 signals:/,/DetectDelay/p' "$out" | tail -10 | grep -q "   7) PosPeak         : [45]\.[0-9][0-9] volt " ||
  fail "peak value not near 5 V"
echo "zel scope" >&3
wait_for "$out" "       t       ch1" 20 alive || fail "no scope listing"
sleep 0.3
awk '/       t       ch1/{f=1;next} f&&/^ +[0-9]+ +[0-9.-]+$/{n++} END{exit !(n>10)}' "$out" ||
  fail "scope trace holds no samples"

# ---- entries that must be refused
echo "cfg load bad.cfg" >&3
wait_for "$out" "loading config file 'bad.cfg'" 20 alive || fail "bad.cfg not read"
elog_has "arg1=invalid target path, arg2=bad.cfg" || fail "bad peak detector target not reported"
for m in "arg1=unit range err, arg2=bad.cfg, arg3=3" "arg1=missing input signal, arg2=bad.cfg, arg3=5"; do
  grep -qF -- "$m" "$out" || fail "no message $m"
done

echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.3
grep -qF -- '-name "Lim1" -supervise "Anin1" -notify "Digout1" -notify "Digout2"' "$out" || fail "LIMITALARM not in the dump"
grep -qF -- '-notify "Digout9" -notify "Digout10"' "$out" || fail "notify devices not in the dump"
grep -qF -- '-name "Dev1" -supervise "Anout2" -use_input "Anin1"' "$out" || fail "DEVIATIONALARM not in the dump"
grep -qF -- '-name "Pot1" -supervise "Anin2"' "$out" || fail "POTLIFEALARM not in the dump"
grep -qF -- '-name "Peak1" -supervise "Anin2"' "$out" || fail "PEAKDETECTALARM not in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: alarm devices in zelapp-mirt"
exit 0
