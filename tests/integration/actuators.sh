#!/bin/sh
# Actuators and mixers in the running program: zelapp-mirt on the simulated
# board has two analog loops (output "AnoutN" drives a first-order process
# read by "AninN", 0..10 V). Configuration files make an actuator on
# "Anout1" through a linear curve and one on "Anout2", a mixer over the two
# actuators, and (after the actuators let go of their outputs) a pulse
# mixer using the outputs as valves and the inputs' accumulators as meters.
# "zel ... ws/wp" drive them; "cfg dump" writes them back.
#
# Expected numbers, worked by hand:
#   curve y = 0.5 x + 1 (set point ml/min -> volt): 4 -> 3.00 V, 10 -> 6.00 V;
#   the output range 0..10 V gives "MinVal" (0 - 1) / 0.5 = -2, "MaxVal" 18.
#   Ramp with "StepResponse" 50, "StepInterval" 500, "StepFullTime" 2000
#   from 3 V to set point 18 (10 V): first = 3 + (10 - 3) x 0.5 = 6.5;
#   T = 2000 x 7 / 10 = 1400 ms; increment = 0.5 x 10 x 500 / 2000 = 1.25:
#   6.50 V at once, 7.75 V at +500, 9.00 V at +1000, 10.00 V at +1400 ms.
#   Mixer over the actuators (maxima 18 and 10), ratio 3: shares 0.75/0.25,
#   "MaxVal" min(18 / 0.75, 10 / 0.25) = 24; value 8 -> 6 and 2 ml/min ->
#   Anout1 0.5 x 6 + 1 = 4.00 V, Anout2 2.00 V. Ratio 1: max min(36, 20) =
#   20; value 30 is clamped to 20 -> 10 and 10 -> 6.00 V and 10.00 V.
#   Pulse mixer, ratio 3, "MixVolume" 1: 0.75 V s of A, then 0.25 V s of B;
#   the meters' totals and the measured ratio come out near 3 (the loops'
#   lag shifts single portions, the goals keep the total).
#   Selector over the family "Anout" (Anout1, Anout2) with "KeepValue" 1:
#   set point 7 on member 1, then "DeviceNo" 2: Anout2 takes 7.00 V at once
#   and Anout1 is written 0.00 V; "DeviceNo" 3 (no member) reads 0 and
#   Anout2 goes to 0.00 V.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work actuators

cat >"$work/act.cfg" <<'CFG'
ZEL:CFG_2.0::
LINEARCURVE:
-name "Lin2" -factor 0.5 -offset 1
ACTUATOR:
-name "Act1" -use_output "Anout1" -use_curve "Lin2" -unit 3
-name "Act2" -use_output "Anout2" -unit 3
-name "ActAcc" -use_output "anout2:accu" -unit 205
CFG_END
CFG
cat >"$work/bad.cfg" <<'CFG'
ZEL:CFG_2.0::
ACTUATOR:
-name "Anin1" -use_output "Anout1"
-name "ActBad" -use_output "Anout1:NoSuchSig"
-name "ActBad" -use_output "Anout2:Accu" -unit 206
-name "ActBad" -use_output "Anout2" -unit 0
MIXER:
-name "MixBad" -use_compa "Act1" -use_compb "NoSuchDevice"
PULSEMIXER:
-name "PmBad" -use_compb "Anout2" -use_compa_actual "Anin1"
CFG_END
CFG
cat >"$work/mix.cfg" <<'CFG'
ZEL:CFG_2.0::
MIXER:
-name "Mix1" -use_compa "Act1" -use_compb "Act2"
CFG_END
CFG
cat >"$work/sel.cfg" <<'CFG'
ZEL:CFG_2.0::
SELECTOR:
-name "SelA" -use_output "Anout"
CFG_END
CFG
cat >"$work/pulse.cfg" <<'CFG'
ZEL:CFG_2.0::
PULSEMIXER:
-name "Pm1" -use_compa "Anout1" -use_compb "Anout2" -use_compa_actual "Anin1" -use_compb_actual "Anin2"
CFG_END
CFG

start_node "$mirt" mirt

# ---- keyword entries, good and bad
echo "cfg load act.cfg" >&3
wait_for "$out" "created 4 item(s)" 20 alive || fail "actuators not made"
echo "cfg load bad.cfg" >&3
mark=$(lines)
echo "zel elog" >&3
wait_since "$mark" "arg3=10" || fail "no messages of the bad entries"
for m in "dupl name, arg2=bad.cfg, arg3=3" "dev not found, arg2=bad.cfg, arg3=4" \
  "unit range err, arg2=bad.cfg, arg3=5" "unit range err, arg2=bad.cfg, arg3=6" \
  "dev not found, arg2=bad.cfg, arg3=8" "dev not found, arg2=bad.cfg, arg3=10"; do
  since "$mark" | grep -qF -- "arg1=$m" || fail "no message '$m'"
done
mark=$(lines)
echo "zel ActBad ws" >&3
echo "zel MixBad ws" >&3
echo "zel Act2 ws" >&3
wait_since "$mark" "Act2 signals:" || fail "no Act2"
since "$mark" | grep -q "ActBad signals:\|MixBad signals:" && fail "a refused entry left a device"

# ---- actuator: curve transfer
mark=$(lines)
echo "zel Act1 wp" >&3
wait_since "$mark" "   2) MaxVal      : 18.0 ml/min" || fail "actuator MaxVal not 18"
since "$mark" | grep -qF "   1) MinVal      : -2.0 ml/min" || fail "actuator MinVal not -2"
for pair in "4 3.00" "10 6.00"; do
  set -- $pair
  echo "zel Act1 ws SetPoint $1 0" >&3
  poll "zel Anin1 ws" "   3) Value           : $2 volt " || fail "set point $1 did not bring Anin1 to $2 V"
done

# ---- actuator: modulation ramp from 3 V to 10 V
echo "zel Act1 ws SetPoint 4 0" >&3
sleep 0.3
echo "zel Act1 wp StepResponse 50" >&3
echo "zel Act1 wp StepInterval 500" >&3
echo "zel Act1 wp StepFullTime 2000" >&3
sleep 0.3
mark=$(lines)
echo "zel Act1 ws SetPoint 18 0" >&3
i=0
while [ "$i" -lt 25 ]; do
  echo "zel Anout1 ws" >&3
  sleep 0.1
  i=$((i + 1))
done
sleep 0.3
ramp=$(since "$mark" | sed -n '/^.*Anout1 signals:/,/SetPoint/p' | sed -n 's/.*3) SetPoint *: \([0-9.]*\) volt.*/\1/p' | uniq | tr '\n' ' ')
# A poll may come before the first trigger has fired.
ramp=${ramp#3.00 }
[ "$ramp" = "6.50 7.75 9.00 10.00 " ] || fail "ramp was '$ramp', not '6.50 7.75 9.00 10.00'"
echo "zel Act1 wp StepResponse 100" >&3

# ---- mixer over the two actuators
echo "cfg load mix.cfg" >&3
wait_for "$out" "'mix.cfg' -> created 1 item(s)" 20 alive || fail "mixer not made"
echo "zel Mix1 ws MixRatio 3 0" >&3
mark=$(lines)
echo "zel Mix1 wp" >&3
wait_since "$mark" "   2) MaxVal      : 24.0 ml/min" || fail "mixer maximum not 24"
echo "zel Mix1 ws Value 8 0" >&3
for pair in "Anin1 4.00" "Anin2 2.00"; do
  set -- $pair
  mark=$(lines)
  n=0
  until since "$mark" | sed -n "/$1 signals:/,/Value/p" | grep -qF "3) Value           : $2 volt "; do
    n=$((n + 1))
    [ "$n" -le 50 ] || fail "mixer value 8 did not bring $1 to $2 V"
    echo "zel $1 ws" >&3
    sleep 0.2
  done
done
mark=$(lines)
echo "zel Mix1 ws" >&3
wait_since "$mark" "   3) Value           : 8.0 ml/min" || fail "mixer does not read 8"
echo "zel Mix1 ws MixRatio 1 0" >&3
mark=$(lines)
echo "zel Mix1 wp" >&3
wait_since "$mark" "   2) MaxVal      : 20.0 ml/min" || fail "mixer maximum not 20 at ratio 1"
echo "zel Mix1 ws Value 30 0" >&3
for pair in "Anin1 6.00" "Anin2 10.00"; do
  set -- $pair
  mark=$(lines)
  n=0
  until since "$mark" | sed -n "/$1 signals:/,/Value/p" | grep -qF "3) Value           : $2 volt "; do
    n=$((n + 1))
    [ "$n" -le 50 ] || fail "mixer value 30 (clamped to 20) did not bring $1 to $2 V"
    echo "zel $1 ws" >&3
    sleep 0.2
  done
done

# ---- pulse mixer on the freed outputs
echo "zel Act1 ws Connect 0" >&3
echo "zel Act2 ws Connect 0" >&3
echo "cfg load pulse.cfg" >&3
wait_for "$out" "'pulse.cfg' -> created 1 item(s)" 20 alive || fail "pulse mixer not made"
echo "zel Pm1 wp MixVolume 1" >&3
echo "zel Pm1 wp MixUpdateRate 4" >&3
echo "zel Pm1 ws MixRatio 3 0" >&3
echo "zel Pm1 ws MixRatio -0.5 0" >&3
echo "zel Pm1 ws Accu 0 0" >&3
sleep 10
mark=$(lines)
echo "zel Pm1 ws" >&3
echo "zel Anin1 ws" >&3
echo "zel Anin2 ws" >&3
wait_since "$mark" "Anin2 signals:" || fail "no meters"
sleep 0.3
since "$mark" | grep -qF "   8) MixRatio        : 3.000 " || fail "ratio -0.5 was not refused"
actual=$(since "$mark" | sed -n 's/.*10) MixActual *: \([-0-9.]*\).*/\1/p' | head -1)
accua=$(since "$mark" | sed -n '/Anin1 signals:/,/Accu/s/.*5) Accu *: \([0-9.]*\).*/\1/p' | head -1)
accub=$(since "$mark" | sed -n '/Anin2 signals:/,/Accu/s/.*5) Accu *: \([0-9.]*\).*/\1/p' | head -1)
awk -v r="$actual" 'BEGIN { exit !(r >= 2.7 && r <= 3.3) }' || fail "measured mix ratio $actual not near 3"
awk -v a="$accua" -v b="$accub" 'BEGIN { exit !(b > 1 && a / b >= 2.6 && a / b <= 3.4) }' ||
  fail "dosed $accua and $accub, not 3 to 1"

# ---- selector over the analog outputs, once the pulse mixer lets go
echo "zel Pm1 ws Connect 0" >&3
echo "cfg load sel.cfg" >&3
wait_for "$out" "'sel.cfg' -> created 1 item(s)" 20 alive || fail "selector not made"
echo "zel SelA wp KeepValue 1" >&3
echo "zel SelA ws SetPoint 7 0" >&3
# Shows Anout1 and Anout2 after line $1; true when they hold $2 and $3 V.
outputs_are() {
  since "$1" | sed -n '/Anout1 signals:/,/SetPoint/p' | grep -qF "3) SetPoint        : $2 volt " &&
    since "$1" | sed -n '/Anout2 signals:/,/SetPoint/p' | grep -qF "3) SetPoint        : $3 volt "
}
mark=$(lines)
for step in "- 7.00 0.00" "2 0.00 7.00" "3 0.00 0.00"; do
  set -- $step
  [ "$1" = - ] || echo "zel SelA ws DeviceNo $1 0" >&3
  n=0
  until outputs_are "$mark" "$2" "$3"; do
    n=$((n + 1))
    [ "$n" -le 30 ] || fail "selector step '$step': outputs not at $2 V and $3 V"
    mark=$(lines)
    echo "zel Anout1 ws" >&3
    echo "zel Anout2 ws" >&3
    sleep 0.2
  done
done
mark=$(lines)
echo "zel SelA ws" >&3
wait_since "$mark" "  12) DeviceNo        : 0" || fail "DeviceNo does not read 0 without a member"

# ---- write-back
mark=$(lines)
echo "cfg dump ZEL" >&3
wait_since "$mark" "CFG_END" || fail "no dump"
sleep 0.2
for e in '-name "Act1" -use_output "Anout1" -use_curve "Lin2" -unit 3' \
  '-name "Act2" -use_output "Anout2" -unit 3' '-name "ActAcc" -use_output "Anout2:Accu" -unit 205' \
  '-name "Mix1" -use_compa "Act1" -use_compb "Act2"' '-name "SelA" -use_output "Anout"' \
  '-name "Pm1" -use_compa "Anout1" -use_compb "Anout2" -use_compa_actual' \
  '"Anin1" -use_compb_actual "Anin2"'; do   # the dump wraps this entry
  since "$mark" | grep -qF -- "$e" || fail "'$e' not in the dump"
done
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: actuators and mixers in zelapp-mirt"
exit 0
