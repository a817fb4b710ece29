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
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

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
exit 0
