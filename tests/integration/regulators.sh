#!/bin/sh
# Regulators in the running program: zelapp-mirt on the simulated board has
# two analog loops (output "AnoutN" drives a first-order process read by
# "AninN"). A configuration file makes a feed-forward regulator over loop 1
# and a bell-speed regulator over loop 2; "zel ... ws/wp" drive them: the
# feed-forward regulator brings its process to the set point and holds it,
# the bell-speed regulator moves its output, a parameter is changed, and
# "cfg dump" writes both back. Values that are no number ("abc", "3,5") are
# refused and change nothing. A high-voltage controller wired to variable
# devices (units as its connections need) is stepped by the regulation pass:
# its working set point ramps onto its Enable output.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work regulators

cat >"$work/reg.cfg" <<'CFG'
ZEL:CFG_2.0::
REGULATOR:
-name "Flow1" -use_output "Anout1" -use_input "Anin1"
BELLREGULATOR:
-name "Bell1" -use_output "Anout2" -use_input "Anin2"
VARIABLEDEVICE:
-name "HvOut" -unit 82
-name "HvAct" -unit 81
-name "HvTog" -unit 84
-name "HvEn" -unit 84
-name "HvCurLim" -unit 82
-name "HvSlpLim" -unit 82
-name "HvFrq" -unit 82
-name "HvCur" -unit 81
-name "HvTrf" -unit 81
-name "HvCurErr" -unit 84
-name "HvSlpErr" -unit 84
QUIBCONTROLLER:
-name "Hv1" -type "TamrisWater" -use_output "HvOut" -use_input "HvAct" -use_enable "HvEn" -use_curlim "HvCurLim" -use_curint "HvCurErr" -use_slplim "HvSlpLim" -use_slpint "HvSlpErr" -use_frqcmd "HvFrq" -use_toggle "HvTog" -use_curact "HvCur" -use_curtrf "HvTrf"
CFG_END
CFG

start_node "$mirt" mirt

echo "cfg load reg.cfg" >&3
wait_for "$out" "created 14 item(s)" 20 alive || fail "regulators not made"
echo "zel Flow1 ws SetPoint 4 0" >&3
echo "zel Bell1 ws SetPoint 3 0" >&3
# Shows the process values until the feed-forward loop has settled.
poll "zel Flow1 ws" "   7) Actual          : 4.00 volt " ||
  fail "feed-forward regulator did not reach its set point"
echo "zel Anin1 ws" >&3
wait_for "$out" "   3) Value           : 4.00 volt " 20 alive || fail "process 1 not at 4 V"
echo "zel Anin2 ws" >&3
wait_for "$out" "Anin2 signals:" 20 alive || fail "no process 2"
sleep 0.3
sed -n '/Anin2 signals:/,/RawVal/p' "$out" | grep -q "   3) Value           : 0.00 volt " &&
  fail "bell-speed regulator did not move its output"
# The controller owns its Enable output and ramps its working set point
# (signal 3) to the target, 0.72 kV a step. A target of 5 kV lies within
# the under-voltage limit of the measured 0 kV: no supervision stops it.
echo "zel Hv1 ws SetPoint 5 0" >&3
poll "zel Hv1 ws" "   3) SetPoint        : 5.0 kV " ||
  fail "high-voltage controller not stepped by the regulation pass"
echo "zel HvEn ws" >&3
wait_for "$out" "HvEn signals:" 20 alive || fail "no Enable output"
sleep 0.3
sed -n '/HvEn signals:/,/SetPoint/p' "$out" | grep -q "Status : 0x00000002" || fail "Enable not owned"
sed -n '/HvEn signals:/,/SetPoint/p' "$out" | grep -q "   3) SetPoint        : on " ||
  fail "Enable not driven"
# Values are taken as typed: a word that is no number is refused naming it,
# and neither the parameter nor the set point changes.
ask "zel Flow1 wp" "   8) CurveSize" || fail "no parameter list"
maxBefore=$(answer | grep -m1 ') MaxVal ')
ask "zel Flow1 wp MaxVal abc" "'abc' is not a number" || fail "wp MaxVal abc not refused"
answer | grep -qx '\$4' || fail "wp MaxVal abc not answered 4"
ask "zel Flow1 wp" "   8) CurveSize" || fail "no parameter list"
[ "$(answer | grep -m1 ') MaxVal ')" = "$maxBefore" ] || fail "wp MaxVal abc changed MaxVal"
ask "zel Flow1 ws SetPoint 3,5 0" "'3,5' is not a number" || fail "ws SetPoint 3,5 not refused"
sleep 0.5
poll "zel Flow1 ws" "   7) Actual          : 4.00 volt " || fail "a refused set point moved the regulator"
echo "zel Flow1 wp CurveSize 12" >&3
wait_for "$out" "   8) CurveSize   : 12" 20 alive || fail "parameter not written"
echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.2
grep -qF -- '-name "Flow1" -use_output "Anout1" -use_input "Anin1"' "$out" || fail "REGULATOR not in the dump"
grep -qF -- '-name "Bell1" -use_output "Anout2" -use_input "Anin2"' "$out" || fail "BELLREGULATOR not in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: regulators in zelapp-mirt"
exit 0
