#!/bin/sh
# Engines in the running program: a configuration file makes a batch device,
# an instruction engine, an event catcher and a part logger in zelapp-mirt on
# the simulated board; the shell drives them. The batch device runs numbered
# batch files through the shell (harmless lines only: "digout", "zel ... ws",
# and an "ip" line, which the simulated board records instead of running);
# the instruction engine enters and leaves numbered states through its index
# table and modules; the event catcher matches a missing batch file's event
# against the patterns of its file and picks up a changed file; the part
# logger credits its slots and keeps its part log; "cfg dump" writes all four
# back.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work engines

cat >"$work/eng.cfg" <<'CFG'
ZEL:CFG_2.0::
PARTLOGGER:
-name "Parts1" -use_input "Anin1"
BATCHENGINE:
-name "Batch1" -use_file "bat$$.bat"
MCENGINE:
-name "Mc1" -use_file "mc.tab"
ELOGCATCHER:
-name "Catch1" -use_file "catch.def"
CFG_END
CFG
cat >"$work/bat01.bat" <<'BAT'
digout 3 1
zel Parts1 wp MaxVal 3
zel Parts1 ws SlotNo 2 0
ip 1 eth DHCP
BAT
mkdir "$work/index"
printf '0,rest,quit0\n1,enter1,leave1\n' >"$work/index/mc.tab"
echo 'SetTmSignal "SimStat/Lamp", 1, 0;' >"$work/enter1.mod"
echo 'SetTmSignal "SimStat/Lamp", 0, 0;' >"$work/leave1.mod"
echo '! leaving the rest state' >"$work/quit0.mod"
echo '! the rest state' >"$work/rest.mod"
echo '133259 "*bat07*"' >"$work/catch.def"

start_node "$mirt" mirt

echo "cfg load eng.cfg" >&3
wait_for "$out" "created 4 item(s)" 20 alive || fail "engines not made"

# Shows the signals of $1 until the fixed text $2 appears (at most 10 s).
wait_sig() { poll "zel $1 ws" "$2"; }

# The batch device runs file 1 through the shell.
echo "zel Batch1 ws Command 1 0" >&3
wait_sig Batch1 "   5) Result          : 0 " || fail "batch 1 did not end with result 0"
grep -qF "   4) Command         : 1 " "$out" || fail "command not shown"
wait_sig Parts1 "   3) SlotNo          : 2 " || fail "the batch's zel lines did not run"
grep -qF "   6) SlotAccu3 " "$out" || fail "no third slot"
echo "digin" >&3
wait_for "$out" "| 0| 0| 1|" 20 alive || fail "the batch's digout line did not run"
wait_for "$work/mirt.rec" "system setnetwork '0' 'dhcp'" 20 alive || fail "the network line was not recorded"
[ -f "$work/Parts1.plg" ] || fail "no part log"

# The event catcher: a missing batch file logs an event; only a pattern
# that matches it holds "Active". Then the file changes and matches.
echo "zel Batch1 ws Command 8 0" >&3
wait_sig Batch1 "   5) Result          : -3 " || fail "missing batch 8 not reported"
echo "zel Catch1 ws" >&3
sleep 0.5
echo "zel Catch1 ws" >&3
wait_for "$out" "   3) Active          : false " 20 alive || fail "catcher matched the wrong file"
grep -qF "   3) Active          : true " "$out" && fail "catcher matched the wrong file"
printf '133259 "*BAT08*"\n133261\n' >"$work/catch.def"
poll "zel Catch1 wp" "   3) ListSize    : 2" || fail "changed definition file not loaded"
echo "zel Batch1 ws Command 8 0" >&3
wait_sig Catch1 "   3) Active          : true " || fail "catcher did not match after the change"

# The instruction engine enters state 1 (its module lights the board's
# lamp) and leaves it again (the lamp goes off).
echo "zel Mc1 ws Request 1 0" >&3
wait_sig Mc1 "   5) Current         : 1 " || { echo "zel elog" >&3; sleep 0.5; fail "state 1 not entered"; }
wait_sig SimStat "   8) Lamp            : on " || fail "enter module did not run"
echo "zel Mc1 ws Request 0 0" >&3
wait_sig Mc1 "   5) Current         : 0 " || fail "state 1 not left"
wait_sig SimStat "   8) Lamp            : off " || fail "leave module did not run"
echo "zel Mc1 ws Request 256 0" >&3

echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.3
grep -qF -- '-name "Parts1" -use_input "Anin1"' "$out" || fail "PARTLOGGER not in the dump"
grep -qF -- '-name "Batch1" -use_file "bat$$.bat"' "$out" || fail "BATCHENGINE not in the dump"
grep -qF -- '-name "Mc1" -use_file "mc.tab"' "$out" || fail "MCENGINE not in the dump"
grep -qF -- '-name "Catch1" -use_file "catch.def"' "$out" || fail "ELOGCATCHER not in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: engines in zelapp-mirt"
exit 0
