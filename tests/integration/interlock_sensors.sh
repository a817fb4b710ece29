#!/bin/sh
# Interlocker, strobe device, sensors and the venturi flow sensor in the
# running program: zelapp-mirt on the simulated board ("Digout" bits wired
# back to "Digin", analog loops Anout1 -> Anin1 and Anout2 -> Anin2). A
# configuration file makes the devices; "zel ... ws/wp" drive them; a
# second file holds refused entries; "cfg dump" writes the devices back.
#
# The expected flows were worked with python3 in integers, as the sensor
# does (no floating square root): Press1 reads Anin1 in bar, Dp1 reads
# Anin2 through the curve x 10 in psi (D = psi / 14.503 bar); orifice 10,
# tube 20 (beta4 = (16 x 10 / 20)^4 = 4096), ScaleFac 1000 (scale 256000).
#   P1 = P + 1, P2 = P1 - D (PsOutSide 0) or P2 = P + 1, P1 = P2 + D (1);
#   p1x = int(P1 x 4096) etc.; den = isqrt(65536 - p2x x 4096 // p1x);
#   flow = isqrt(p2x x dx) x 256000 // den / 4096
#   P 2.3 bar, 1.5 psi:  PsOutSide 0: 2428903 -> 593.0  (float formula 593.2)
#                        PsOutSide 1: 2468129 -> 602.6  (float 602.8)
#   P 4.6 bar, 4.5 psi:  PsOutSide 1: 5571096 -> 1360.1 (float 1359.0)
#                        PsOutSide 0: 5414193 -> 1321.8 (float 1320.7)
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work ilsens

cat >"$work/good.cfg" <<'CFG'
ZEL:CFG_2.0::
LINEARCURVE:
-name "PsiCurve" -factor 10
SENSOR:
-name "Press1" -use_input "Anin1" -unit 1
-name "Dp1" -use_input "Anin2" -unit 2 -use_curve "PsiCurve"
-name "Raw2" -use_input "Anin2:RawVal" -unit 80
VENTURISENSOR:
-name "Flow1" -use_prsens "Press1" -use_dpsens "Dp1" -orif_diam 10 -tube_diam 20 -scale_fac 1000
INTERLOCKER:
-name "Zone1" -supervise "Digout1" -supervise "Digout2" -supervise "Digout3"
STROBEDEVICE:
-name "Strobe1"
CFG_END
CFG

cat >"$work/bad.cfg" <<'CFG'
ZEL:CFG_2.0::
SENSOR:
-name "Press1" -use_input "Anin2"
-name "Unit0" -use_input "Anin1" -unit 0
-name "Unit81" -use_input "Anin1" -unit 81
-name "NoSig" -use_input "Anin2:Nothing"
INTERLOCKER:
-name "Lone" -supervise "Digout4"
CFG_END
CFG

start_node "$mirt" mirt

echo "cfg load good.cfg" >&3
wait_for "$out" "created 7 item(s)" 20 alive || fail "devices not made"

# ---- the venturi flow, step by step to the worked table
flow_is() {   # $1 the flow text, $2 what failed
  poll "zel Flow1 ws" "   3) Value           : $1 Nl/min " 60 || fail "$2: flow not $1"
}
echo "zel Anout1 ws SetPoint 2.3 0" >&3
echo "zel Anout2 ws SetPoint 0.15 0" >&3
flow_is 593.0 "2.3 bar, 1.5 psi"
echo "zel Dp1 ws" >&3
wait_for "$out" "   3) Value           : 1.5 psi " 20 alive || fail "differential sensor not 1.5 psi"
echo "zel Raw2 ws" >&3
wait_for "$out" "Raw2 signals:" 20 alive || fail "sensor on a named input signal"
# Mean restarts when written and then holds the steady flow.
echo "zel Flow1 ws Mean 0 0" >&3
sleep 0.5
echo "zel Flow1 ws" >&3
wait_for "$out" "   4) Mean            : 593.0 Nl/min " 20 alive || fail "mean not the steady flow"
echo "zel Flow1 wp PsOutSide 1" >&3
flow_is 602.6 "pressure outside"
echo "zel Anout1 ws SetPoint 4.6 0" >&3
echo "zel Anout2 ws SetPoint 0.45 0" >&3
flow_is 1360.1 "4.6 bar, 4.5 psi outside"
echo "zel Flow1 wp PsOutSide 0" >&3
flow_is 1321.8 "4.6 bar, 4.5 psi"

# ---- the interlocker: never two members on
zone() {   # shows Zone1 after $1 seconds
  sleep "$1"
  echo "zel Zone1 ws" >&3
}
echo "zel Zone1 wp SafetyZone 100" >&3
wait_for "$out" "   7) SafetyZone  : 100 ms" 20 alive || fail "safety zone not set"
echo "zel Digout1 ws SetPoint 1 0" >&3
zone 0.4
wait_for "$out" "   4) Digout1         : on " 20 alive || fail "first member not on"
echo "zel Digout2 ws SetPoint 1 0" >&3
wait_for "$out" "signal 'SetPoint' could not be set" 20 alive || fail "second member not refused"
zone 0.3
echo "zel elog" >&3
wait_for "$out" "code=3223, arg1=Digout2" 20 alive || fail "no interlock event"
echo "zel Digout2 ws SetPoint 1 0" >&3
zone 0.4
wait_for "$out" "   5) Digout2         : on " 20 alive || fail "second member not on at its second try"
# Through the interlocker's own member signal, then a quick burst.
echo "zel Zone1 ws Digout3 1 0" >&3
echo "zel Zone1 ws Digout3 1 0" >&3
zone 0.4
wait_for "$out" "   6) Digout3         : on " 20 alive || fail "third member not on"
for n in 1 2 3 1 3 2 2 1 3 3; do
  echo "zel Digout$n ws SetPoint 1 0" >&3
  zone 0.05
done
zone 0.4
echo "zel Strobe1 ws" >&3   # ends the last block
wait_for "$out" "Strobe1 signals:" 20 alive || fail "no strobe device"
awk '/^.*Zone1 signals:/ { n = 0; inb = 1; next }
     inb && /Digout[0-9] *: on/ { n++ }
     inb && /^\$/ { if (n > 1) bad = 1; inb = 0 }
     END { exit bad }' "$out" || fail "two interlocked members on together"
[ "$(grep -c "Zone1 signals:" "$out")" -ge 15 ] || fail "interlocker not shown often enough"

# ---- the strobe device
echo "zel Strobe1 ws Value 5 0" >&3
echo "zel Strobe1 ws Toggle 1 0" >&3
echo "zel Strobe1 ws Value 7 0" >&3
echo "zel Strobe1 ws" >&3
wait_for "$out" "   6) RawVal          : 7 " 20 alive || fail "strobe pending value"
grep -B3 -F "   6) RawVal          : 7 " "$out" | grep -qF "   3) Value           : 5 " ||
  fail "strobe did not hold 5 without an edge"

# ---- refused entries: the messages, the lone interlocker stays
echo "cfg load bad.cfg" >&3
sleep 0.5
echo "zel elog" >&3
for m in "dupl name, arg2=bad.cfg, arg3=3" "unit range err, arg2=bad.cfg, arg3=4" \
         "unit range err, arg2=bad.cfg, arg3=5" "dev not found, arg2=bad.cfg, arg3=6" \
         "dev not found, arg2=bad.cfg, arg3=8"; do
  wait_for "$out" "arg1=$m" 20 alive || fail "no message: $m"
done
echo "zel Lone ws" >&3
wait_for "$out" "   4) Digout4         : off " 20 alive || fail "refused interlocker not registered"

# ---- write-back
echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.3
tr -d '\n\\' <"$out" | tr -s ' ' >"$work/dump.flat"
for e in '-name "Press1" -use_input "Anin1" -unit 1' \
         '-name "Dp1" -use_input "Anin2" -unit 2 -use_curve "PsiCurve"' \
         '-name "Raw2" -use_input "Anin2:RawVal" -unit 80' \
         '-name "Flow1" -use_prsens "Press1" -use_dpsens "Dp1" -orif_diam 10 -tube_diam 20 -scale_fac 1000' \
         '-name "Zone1" -supervise "Digout1" -supervise "Digout2" -supervise "Digout3"' \
         '-name "Strobe1"'; do
  grep -qF -- "$e" "$work/dump.flat" || fail "not in the dump: $e"
done
grep -qF -- '-name "Lone"' "$work/dump.flat" && fail "refused interlocker in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: interlocker, strobe device and sensors in zelapp-mirt"
exit 0
