#!/bin/sh
# Curve and link keywords in the running program: zelapp-mirt loads a
# configuration file from its working directory with "cfg load"; "cfg dump"
# then writes the curves back and the index table's file exists inside the
# node's "index/" directory. The connection names devices the node does not
# have, so that entry is refused and the load prints why and fails.
# Then a configuration with devices, parameters, connections and a filter
# assignment is dumped to a file, a fresh node loads the dump, and its
# signals, parameters and connections are the same. A cut copy of a file
# fails with the reason, and a dump never follows a planted link.
# Last, configurations in which every keyword that names a device names
# one that a keyword later in the dump's list of keywords makes (in
# zelapp-mirt, and a conveyor tracker in zelapp-nalb): the dump loads on a
# fresh node to the same devices, and dumps again the same.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"

make_work linkcfg

cat >"$work/curves.cfg" <<'CFG'
ZEL:CFG_2.0::
LINEARCURVE:
-name "lift" -factor 2.5 -offset -1
INDEXTABLE:
-name "steps" -use_file "steps.txt" -default "Interpolate"
CONNECTION:
-from "nosuchsrc" -to "nosuchdst:Value" -use_curve "lift"
CFG_END
CFG

start_node "$mirt" mirt

echo "cfg load curves.cfg" >&3
wait_for "$out" '$4' 20 alive || fail "the refused connection did not fail the load"
grep -qF "curves.cfg(7): nosuchsrc" "$out" || fail "the load did not print why the connection was refused"
echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.2
grep -qF -- '-name "lift" -offset -1 -factor 2.5' "$out" || fail "linear curve not in the dump"
grep -qF -- '-name "steps" -use_file "steps.txt"' "$out" || fail "index table not in the dump"
grep -q '^CONNECTION:' "$out" || fail "connection keyword not in the dump"
[ -f "$work/index/steps.txt" ] || fail "index table file not made inside index/"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: curve keywords load and dump in zelapp-mirt"

# ---------------------------------------------------------------- dump to a fresh node

# The output of shell line $1 alone: the lines between two markers of
# their own (the markers are unique, as a subshell's counter would not be).
capture() {
  _m="cap-$(date +%s%N)"
  send "$_m-b"
  send "$1"
  send "$_m-e"
  wait_for "$out" "Unknown command: '$_m-e'" 30 alive || fail "no answer to '$1'"
  sed -n "/Unknown command: '$_m-b'/,/Unknown command: '$_m-e'/p" "$out" | grep -v "$_m-"
}

# Signals and parameters of the devices, and the connections (sorted: the
# map lists newest first, and a dump writes devices before connections).
# The mean and the time integral of a signal grow with the time since the
# start: left out.
node_state() {
  for dev in FlowTarget Flow1 Atom2 AtomLimit Anin1 Anout2 Digout4; do
    capture "zel $dev ws" | grep -Ev '^ *[0-9]+\) (Mean|Accu) '
    capture "zel $dev wp"
  done
  capture "zel map" | sort
}

cat >"$work/node.cfg" <<'CFG'
ZEL:CFG_2.0::
MEANFILTER:
-name "Smooth" -size 4
VARIABLEDEVICE:
-name "FlowTarget" -unit 81
REGULATOR:
-name "Flow1" -use_output "Anout1" -use_input "Anin1"
ACTUATOR:
-name "Atom2" -use_output "Anout2" -unit 81
LIMITALARM:
-name "AtomLimit" -supervise "Anin2"
LINEARCURVE:
-name "half" -factor 0.5 -offset 1
PARAMETER:
-path "AtomLimit/MaxVal" -value 8
-path "AtomLimit/HighWarn" -value 7
FILTERASSIGN:
-path "Anin1/Value" -use_filter "Smooth"
CONNECTION:
-from "FlowTarget:SetPoint" -to "Flow1:SetPoint"
-from "AtomLimit:ValTooHi" -to "Digout4:SetPoint" -invert
-from "FlowTarget:SetPoint" -to "Atom2:SetPoint" -use_curve "half"
CFG_END
CFG

kill_program
start_node "$mirt" mirt
ask "cfg load node.cfg" "created 12 item(s)" 200 || { answer >&2; fail "demo-like configuration not loaded"; }
# A parameter changed at run time is a setting the dump keeps too.
ask "zel Atom2 wp MaxVal 9" "MaxVal" || fail "wp refused"
before=$(node_state)
printf '%s\n' "$before" | grep -q "Smooth\|Value" || fail "no state read: $before"
ask "cfg dump saved.cfg" "saving active config to 'saved.cfg'" || fail "no dump to a file"
sleep 0.5
[ "$(stat -c %a "$work/saved.cfg")" = 644 ] || fail "dump file mode $(stat -c %a "$work/saved.cfg"), not 644"
for section in FILTERASSIGN PARAMETER CONNECTION; do
  sed -n "/^$section:/,/^\$/p" "$work/saved.cfg" | grep -q '^-' || fail "$section not written back: $(cat "$work/saved.cfg")"
done
# Entries with their continuation lines ("\" at the end) joined.
sed -e ':a' -e '/\\$/{N;s/\\\n  //;ta' -e '}' "$work/saved.cfg" >"$work/joined.cfg"
grep -qF -- '-path "Anin1/Value" -use_filter "Smooth"' "$work/joined.cfg" || fail "filter assignment not in the dump"
grep -qF -- '-from "AtomLimit:ValTooHi" -to "Digout4" -invert' "$work/joined.cfg" ||
  { cat "$work/saved.cfg" >&2; fail "inverted connection not in the dump"; }
# (an actuator keeps its limits in its output device)
grep -qF -- '/MaxVal" -value 9' "$work/joined.cfg" || fail "changed parameter not in the dump"

kill_program
start_node "$mirt" mirt
ask "cfg load saved.cfg" "-> created" 200 || { answer >&2; fail "dump not loaded on a fresh node"; }
answer | grep -q "error\|): " && { answer >&2; fail "the dump loaded with errors"; }
after=$(node_state)
if [ "$before" != "$after" ]; then
  printf '%s\n' "$before" >"$work/before.txt"
  printf '%s\n' "$after" >"$work/after.txt"
  diff "$work/before.txt" "$work/after.txt" >&2
  fail "the fresh node differs from the node dumped"
fi
echo "PASS: a dump loaded on a fresh node gives the same signals, parameters and connections"

# ---------------------------------------------------------------- what a load prints

head -n 8 "$work/node.cfg" >"$work/cut.cfg"
ask "cfg load cut.cfg" " error" || { answer >&2; fail "a cut file loaded"; }
answer | grep -qF "cut.cfg(8): missing CFG_END" || { answer >&2; fail "no reason for the cut file"; }
# A file that is there but cannot be opened says why, not "not found".
echo "ver" >"$work/plain.txt"
ask "cfg load plain.txt/x" "error opening file 'plain.txt/x'" || { answer >&2; fail "no answer to a path through a file"; }
answer | grep -qF "error opening file 'plain.txt/x': Not a directory" || { answer >&2; fail "cfg load: no reason"; }
ask "call plain.txt/x" "'plain.txt/x'" || { answer >&2; fail "no answer to a call through a file"; }
answer | grep -qF "'plain.txt/x' cannot be read: Not a directory" || { answer >&2; fail "call: no reason"; }

cat >"$work/bad.cfg" <<'CFG'
ZEL:CFG_2.0::
PARAMETER:
-path "AtomLimit/NoSuchParam" -value 1
-path "AtomLimit/MaxVal" -valu 5
CONNECTION:
-from "FlowTarget:NoSuchSignal" -to "Flow1:SetPoint"
CFG_END
CFG
# From a batch file on the console, as at start-up.
printf 'cfg load bad.cfg\n' >"$work/bad.bat"
ask "call bad.bat" '($4)' || { answer >&2; fail "the bad file did not fail"; }
answer | grep -qF "bad.cfg(3): AtomLimit/NoSuchParam" || { answer >&2; fail "no line for the unknown parameter"; }
answer | grep -qF "bad.cfg(4): Attribute not found -value" || { answer >&2; fail "no 'Attribute not found' line"; }
answer | grep -qF "bad.cfg(4," || { answer >&2; fail "no token error line"; }
answer | grep -qF "bad.cfg(6): FlowTarget:NoSuchSignal" || { answer >&2; fail "no line for the bad reference"; }

# ---------------------------------------------------------------- a planted link

echo "keep" >"$work/victim.txt"
ln -s victim.txt "$work/planted.cfg"
ask "cfg dump planted.cfg" "symbolic link is not followed" || { answer >&2; fail "a planted link was followed"; }
[ "$(cat "$work/victim.txt")" = keep ] || fail "the link's target was written"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: loads print their reasons, cut files fail, dumps refuse links"
# ---------------------------------------------------------------- references to later keywords

# Loaded in an order in which each reference resolves; in the dump's list
# of keywords the devices named come after the keywords that name them
# (variable, logic and filter devices, axes and what an interpolation
# makes: "GlonMan", "GlonAxisX"; a selector's family).
cat >"$work/fwd.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "VLk1"
-name "VLk2"
-name "VPr" -unit 1
-name "VDp" -unit 15
-name "V1"
-name "V2"
-name "V3"
-name "V4"
-name "V5"
-name "V6"
-name "V7"
-name "V8"
-name "VSel1" -unit 81
-name "VSel2" -unit 81
-name "V9"
-name "V10"
-name "V11"
-name "V12"
-name "V13"
-name "V14"
-name "V15"
-name "V16"
-name "V17"
-name "V18"
-name "V19"
-name "V20"
-name "V21"
-name "V22"
-name "V23"
-name "V24"
-name "V25"
-name "V26"
-name "V27"
-name "V28"
-name "V29"
-name "V30"
-name "V31"
-name "QOut" -unit 82
-name "QAct" -unit 81
-name "QTog" -unit 84
-name "QEn" -unit 84
-name "QCurLim" -unit 82
-name "QSlpLim" -unit 82
-name "QFrq" -unit 82
-name "QCur" -unit 81
-name "QTrf" -unit 81
-name "QCurErr" -unit 84
-name "QSlpErr" -unit 84
IPOLAXIS:
-name "Ax1" -use_output "V28"
-name "Ax2" -use_output "V29"
GLON_IPOL:
-name "Glon" -use_Axis1 "Ax1" -use_Axis2 "Ax2"
SELECTORFILTER:
-name "SelF"
LOGICDEVICE:
-name "Lgc" -use_input "V25" -use_input "V26"
FILTERDEVICE:
-name "Flt" -use_output "V27"
LINEARCURVE:
-name "Lc" -factor 2 -offset 0
INTERLOCKER:
-name "Lock" -supervise "VLk1" -supervise "VLk2"
SENSOR:
-name "Sen" -use_input "Lgc" -unit 1
-name "Sen2" -use_input "V1"
VENTURISENSOR:
-name "Ven" -use_prsens "VPr" -use_dpsens "VDp"
ACTUATOR:
-name "Ac" -use_output "V2" -use_curve "Lc"
-name "AcIn" -use_output "V3" -use_input "Lgc"
REGULATOR:
-name "Reg" -use_output "V4" -use_input "Flt" -use_toggle "V5"
BELLREGULATOR:
-name "Bell" -use_output "V6" -use_input "Lgc" -use_toggle "V7" -use_brake "V8"
SELECTOR:
-name "Sel" -use_output "VSel"
MIXER:
-name "Mix" -use_compa "V9" -use_compb "V10"
PULSEMIXER:
-name "PMix" -use_compa "V11" -use_compb "V12" -use_compa_actual "Lgc" -use_compb_actual "V13"
APPLICATOR:
-name "Gun" -use_needle "V14" -use_fluid "V15" -use_atom "V16" -use_shape "V17" -use_shape "V18" -use_highvolt "V19"
PWMDEVICE:
-name "Pwm" -use_output "V20"
LIMITALARM:
-name "VLim" -supervise "V1" -notify "V21"
DEVIATIONALARM:
-name "Dev" -supervise "V22" -use_input "Lgc"
POTLIFEALARM:
-name "Pot" -supervise "V23"
PEAKDETECTALARM:
-name "Peak" -supervise "V24"
PARTLOGGER:
-name "Plog" -use_input "Lgc"
LIMITALARM:
-name "VLim2" -supervise "Ax1"
PEAKDETECTALARM:
-name "Peak2" -supervise "Glon"
POTLIFEALARM:
-name "Pot2" -supervise "SelF"
PARTLOGGER:
-name "Plog2" -use_input "GlonMan"
QUIBCONTROLLER:
-name "Quib" -type "Dravon" -use_output "QOut" -use_input "QAct" -use_enable "QEn" -use_curlim "QCurLim" \
  -use_slplim "QSlpLim" -use_frqcmd "QFrq" -use_curact "QCur" -use_curtrf "QTrf" -use_curint "QCurErr" \
  -use_slpint "QSlpErr" -use_toggle "QTog"
DEVIATIONALARM:
-name "Dev2" -supervise "GlonAxisX" -use_input "Ax2"
IPOLAXIS:
-name "Ax3" -use_output "GlonAxisY"
-name "Ax4" -use_output "V30"
-name "Ax5" -use_output "V31"
FILTERDEVICE:
-name "Flt2" -use_output "Ax4"
PWMDEVICE:
-name "Pwm2" -use_output "Ax5"
LOGICDEVICE:
-name "Lgc2" -use_input "Ax1" -use_input "SelF"
MEANFILTER:
-name "Mean" -size 4
PARAMETER:
-path "V3/MaxVal" -value 50
CONNECTION:
-from "Lgc2" -to "V5"
FILTERASSIGN:
-path "Anin1/Value" -use_filter "Mean"
CFG_END
CFG

# $1 program, $2 short name, $3 file: loads it, dumps it to d1.cfg, loads
# d1.cfg on a fresh node, dumps that to d2.cfg; the two dumps and the two
# nodes' device lists must be the same.
dump_loads_back() {
  kill_program
  start_node "$1" "$2"
  ask "cfg load $3" "-> created" 200 || { answer >&2; fail "$3 not loaded"; }
  ask "cfg dump d1.cfg" "saving active config to 'd1.cfg'" || fail "no dump of $3"
  devices1=$(capture "zel ld")
  sleep 0.3
  kill_program
  start_node "$1" "$2"
  ask "cfg load d1.cfg" "-> created" 200 || { answer >&2; cat "$work/d1.cfg" >&2; fail "the dump of $3 does not load on a fresh node"; }
  answer | grep -q "error\|): " && { answer >&2; fail "the dump of $3 loaded with errors"; }
  ask "cfg dump d2.cfg" "saving active config to 'd2.cfg'" || fail "no second dump of $3"
  devices2=$(capture "zel ld")
  sleep 0.3
  printf '%s\n' "$devices1" | grep -q "GlonMan\|Conv1" || fail "no device list: $devices1"
  [ "$devices1" = "$devices2" ] || { printf '%s\n%s\n' "$devices1" "$devices2" >&2; fail "the fresh node of $3 has other devices"; }
  cmp -s "$work/d1.cfg" "$work/d2.cfg" || { diff "$work/d1.cfg" "$work/d2.cfg" >&2; fail "the dump of the dump of $3 differs"; }
}

dump_loads_back "$mirt" mirt fwd.cfg
echo "PASS: a dump whose keywords name devices of later keywords loads back to the same devices"

# A keyword the board program adds after the acting ones: a conveyor
# tracker named by an alarm, a parameter and a connection.
cat >"$work/conv.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "Belt" -unit 13
-name "Mark"
CONVEYORTRACKER:
-name "Conv1" -use_input "Belt" -use_syncsig "IntDigin3"
LIMITALARM:
-name "ConvLim" -supervise "Conv1"
PARAMETER:
-path "Conv1/SyncOffset" -value 250
CONNECTION:
-from "Conv1" -to "Mark"
CFG_END
CFG
dump_loads_back "$nalb" nalb conv.cfg
grep -qF -- '-path "Conv1/SyncOffset" -value 250' "$work/d2.cfg" || { cat "$work/d2.cfg" >&2; fail "the tracker's parameter was lost"; }
kill_program
echo "PASS: a conveyor tracker named by other keywords loads back in zelapp-nalb"
exit 0
