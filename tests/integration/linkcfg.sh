#!/bin/sh
# Curve and connection keywords in the running program: zelapp-mirt loads a
# configuration file from its working directory with "cfg load"; "cfg dump"
# then writes the curves back and the index table's file exists inside the
# node's "index/" directory. The connection names devices the node does not
# have, so that entry is refused and the load reports a failure.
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
echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.2
grep -qF -- '-name "lift" -offset -1 -factor 2.5' "$out" || fail "linear curve not in the dump"
grep -qF -- '-name "steps" -use_file "steps.txt"' "$out" || fail "index table not in the dump"
grep -q '^CONNECTION:' "$out" || fail "connection keyword not in the dump"
[ -f "$work/index/steps.txt" ] || fail "index table file not made inside index/"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: curve keywords load and dump in zelapp-mirt"
exit 0
