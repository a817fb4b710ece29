#!/bin/sh
# Logic, variable, filter, PWM and brush devices in the running program:
# zelapp-mirt on the simulated board wires its "Digout" bits back to the
# "Digin" bits and has the analog loops Anout1 -> Anin1, Anout2 -> Anin2.
# A configuration file makes a PWM device on output bit 6, a logic device
# over input bits 1 and 2, a filter device in front of Anout1, a variable
# device, a brush device over the table directory "brush" whose channels 1
# and 2 are Anout2 and output bit 7, and a brush device without "use_file"
# (directory "."). A second file holds entries that must fail: a variable
# device with unit 101 ("unit range err") and a logic device with one input
# ("dev not found"; the device exists all the same) and a logic device
# that names itself as an input ("connection failed"; reading it must not
# recurse). The shell drives each
# device and "cfg dump ZEL" must write the entries back.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work logic_brush

mkdir "$work/brush"
cat >"$work/brush/Table1.bt" <<'BT'
2.5, 1
4, 0
-999, 1
BT

cat >"$work/lb.cfg" <<'CFG'
ZEL:CFG_2.0::
PWMDEVICE:
-name "Pwm1" -use_output "Digout6"
BRUSHDEVICE:
-name "Brush1" -use_file "brush"
-name "BrushHere"
VARIABLEDEVICE:
-name "Var1" -unit 81
FILTERDEVICE:
-name "Filt1" -use_output "Anout1"
LOGICDEVICE:
-name "Logic1" -use_input "Digin1" -use_input "Digin2"
CONNECTION:
-from "Brush1:Param1" -to "Anout2:SetPoint"
CONNECTION:
-from "Brush1:Param2" -to "Digout7:SetPoint"
CFG_END
CFG

cat >"$work/bad.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "VarBad" -unit 101
LOGICDEVICE:
-name "LogicOne" -use_input "Digin3"
-name "LogicSelf" -use_input "LogicSelf" -use_input "Digin1"
CFG_END
CFG

start_node "$mirt" mirt

echo "cfg load lb.cfg" >&3
wait_for "$out" "created 8 item(s)" 20 alive || fail "devices not made"
echo "cfg load bad.cfg" >&3
wait_for "$out" "loading config file 'bad.cfg' ->  error" 20 alive || fail "bad entries not refused"
echo "zel elog" >&3
wait_for "$out" "code=3003, arg1=unit range err, arg2=bad.cfg, arg3=3" 20 alive || fail "no unit range err"
wait_for "$out" "code=3003, arg1=dev not found, arg2=bad.cfg, arg3=5" 20 alive || fail "no dev not found"
wait_for "$out" "code=3003, arg1=connection failed, arg2=bad.cfg, arg3=6" 20 alive || fail "own input not refused"
# "sr" reads its value (the checks below look for "Value" lines of Logic1).
echo "zel LogicSelf sr" >&3
wait_for "$out" "LogicSelf (" 20 alive || fail "no resource tree of the logic device naming itself"
echo "zel LogicOne ws" >&3
wait_for "$out" "LogicOne signals:" 20 alive || fail "logic device with one input not kept"
echo "zel VarBad ws" >&3
sleep 0.3
grep -qF "VarBad signals:" "$out" && fail "variable device with unit 101 made"

# Logic device: AND of inputs 1 and 2, then OR.
echo "digout 1 1" >&3
poll "zel Logic1 ws" "   4) Input1          : on " || fail "logic input 1 not on"
grep -qF "   3) Value           : 1.00" "$out" && fail "AND of on and off is not 0"
echo "digout 2 1" >&3
poll "zel Logic1 ws" "   3) Value           : 1.00" || fail "AND of two inputs on is not 1"
echo "digout 1 0" >&3
echo "digout 2 0" >&3
echo "zel Logic1 wp Mode 2" >&3
wait_for "$out" "   3) Mode        : 2" 20 alive || fail "logic mode not written"
echo "digout 2 1" >&3
sleep 0.3
echo "zel Logic1 ws" >&3
sleep 0.3
sed -n '/Mode        : 2/,$p' "$out" | grep -qF "   3) Value           : 1.00" || fail "OR of off and on is not 1"

# PWM device (monitor period r = 16 ms): period 330 -> 336 (21 r); 50 % of
# 336 = 168 ms = 10.5 r, rounded half up to 11 r = 176 ms, so the duty is
# 176 / 336 = 52.4 %; input bit 6 goes on and off.
echo "zel Pwm1 wp Period 330" >&3
wait_for "$out" "   7) Period      : 336 ms" 20 alive || fail "PWM period not a whole number of monitor periods"
echo "zel Pwm1 ws SetPoint 50 0" >&3
# Samples the input grid: column 6 of the board's row must show both.
start=$(wc -l <"$out")
i=0
while [ $i -lt 40 ]; do
  echo "digin" >&3
  sleep 0.05
  i=$((i + 1))
done
sleep 0.3
bits=$(tail -n +"$start" "$out" | awk -F'|' '/MIRT-SIM/ { gsub(/ /, "", $7); print $7 }' | sort -u | tr -d '\n')
[ "$bits" = "01" ] || fail "PWM output bit 6 does not switch (seen: $bits)"
sleep 1
echo "zel Pwm1 ws Mean 0 0" >&3
sleep 1.2
echo "zel Pwm1 ws" >&3
wait_for "$out" "   4) Mean            : 52.4 % " 20 alive || fail "PWM mean duty not 52.4 %"

# Filter device: the set point reaches Anout1 (no filter assigned: passed
# through) and the loop follows; releasing frees the output at 0.
echo "zel Filt1 ws SetPoint 3 0" >&3
poll "zel Anin1 ws" "   3) Value           : 2." || fail "filter device did not drive loop 1"
echo "zel Anout1 ws" >&3
wait_for "$out" "   3) SetPoint        : 3.00 volt " 20 alive || fail "Anout1 not at 3 V"
echo "zel Filt1 ws Connect 0 0" >&3
poll "zel Anout1 ws" "   3) SetPoint        : 0.00 volt " || fail "released filter device left its output on"

# Variable device: two changes, the same value again adds nothing.
echo "zel Var1 ws SetPoint 5 0" >&3
poll "zel Var1 ws" "   3) SetPoint        : 5.00 volt " || fail "variable not set"
echo "zel Var1 ws SetPoint 7 0" >&3
poll "zel Var1 ws" "   3) SetPoint        : 7.00 volt " || fail "variable not changed"
# The time of the change is listed in ms, not in the device's unit.
grep -q "^   8) TrigTime        : [1-9][0-9]* ms *$" "$out" ||
  fail "TrigTime not listed in ms: $(grep "TrigTime" "$out" | tail -n 1)"
echo "zel Var1 ws SetPoint 7 0" >&3
sleep 0.3
echo "vdt Var1" >&3
wait_for "$out" " -> 7.000000" 20 alive || fail "vdt shows no history"
[ "$(grep -c ' -> [57]\.000000$' "$out")" -eq 2 ] || fail "vdt history is not the two changes"
grep -q ' -> 5\.000000$' "$out" || fail "vdt lost the first change"
echo "vdt Logic1" >&3
wait_for "$out" "vardev not found" 20 alive || fail "vdt took a logic device"

# Brush device: table 1, brush 1 sets Anout2 to 2.5 V and output 7 on;
# brush 2 sets 4 V and output 7 off; brush 3 leaves Anout2 alone.
echo "zel Brush1 ws Table 1 0" >&3
poll "zel Brush1 ws" "   2) Table           : 1 " || fail "brush table 1 not loaded"
echo "zel Brush1 ws Number 1 0" >&3
poll "zel Anout2 ws" "   3) SetPoint        : 2.50 volt " || fail "brush 1 did not reach Anout2"
echo "digin" >&3
sleep 0.3
bit7=$(awk -F'|' '/MIRT-SIM/ { gsub(/ /, "", $8); b = $8 } END { print b }' "$out")
[ "$bit7" = "1" ] || fail "brush 1 did not switch output 7 on"
echo "zel Brush1 ws Number 2 0" >&3
poll "zel Anout2 ws" "   3) SetPoint        : 4.00 volt " || fail "brush 2 did not reach Anout2"
echo "zel Brush1 ws Number 3 0" >&3
sleep 0.3
echo "zel Anout2 ws" >&3
sleep 0.3
sed -n '/SetPoint        : 4.00 volt/,$p' "$out" | grep -qF "   3) SetPoint        : 2.50 volt " &&
  fail "brush value -999 changed Anout2"
echo "zel Brush1 bt 2" >&3
wait_for "$out" "brush  2 |   4.00 |   0.00" 20 alive || fail "bt does not show the brush"
echo "zel Brush1 ws Number 7 0" >&3
wait_for "$out" "signal 'Number' could not be set" 20 alive || fail "brush 7 did not fail"
echo "zel elog" >&3
wait_for "$out" "code=3269, arg1=Brush1, arg2=7, arg3=1" 20 alive || fail "no event 3269 for brush 7"
echo "zel BrushHere ws" >&3
wait_for "$out" "BrushHere signals:" 20 alive || fail "brush device without use_file not made"

echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.3
for entry in '-name "Pwm1" -use_output "Digout6"' '-name "Brush1" -use_file "brush"' \
  '-name "Var1" -unit 81' '-name "Filt1" -use_output "Anout1"' \
  '-name "Logic1" -use_input "Digin1" -use_input "Digin2"'; do
  grep -qF -- "$entry" "$out" || fail "not in the dump: $entry"
done
grep -qx -- '-name "BrushHere" *' "$out" || fail "brush device without use_file not dumped by name alone"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: logic, variable, filter, PWM and brush devices in zelapp-mirt"
exit 0
