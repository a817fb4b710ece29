#!/bin/sh
# Calibrations started from the shell of the running program: zelapp-mirt on
# the simulated board, a feed-forward regulator over the analog loop
# Anout1 -> Anin1 made by a configuration file. "zel Flow1 cal <numbers>"
# starts the feed-forward curve calibration; the calibration job steps it in
# the background while the shell stays free, its report under "calib/"
# grows point by point, "cal status" and "cal report" show it, it completes;
# a second run is stopped with "cal abort"; the relay tuning ("ahoo") writes
# its own report beside it and gives the regulator back when stopped.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work calibration

cat >"$work/reg.cfg" <<'CFG'
ZEL:CFG_2.0::
REGULATOR:
-name "Flow1" -use_output "Anout1" -use_input "Anin1"
BELLREGULATOR:
-name "Bell1" -use_output "Anout2" -use_input "Anin2"
CFG_END
CFG

rep="$work/calib/Flow1.log"
start_node "$mirt" mirt

echo "cfg load reg.cfg" >&3
wait_for "$out" "created 2 item(s)" 20 alive || fail "regulators not made"

# min range 1, max range 9, cal time 1 s, rel limit 2 %, abs limit 0.2.
echo "zel Flow1 cal 1 9 1 2 0.2" >&3
wait_for "$rep" "** Calibration : Feed-forward curve Calibration" 20 alive || fail "no report under calib/"
echo "zel Flow1 cal status" >&3
wait_for "$out" "calibrating" 20 alive || fail "status does not show the run"
# Progress: the rows of the points appear one after another.
wait_for "$rep" "  2) " 30 alive || fail "report does not grow"
grep -qF "calibration successfully completed" "$rep" && fail "completed too early to watch"
# The program runs with the file-creation mask 0: modes are its own.
[ "$(stat -c %a "$work/calib")" = 755 ] || fail "calib/ made with mode $(stat -c %a "$work/calib")"
[ "$(stat -c %a "$rep")" = 644 ] || fail "report made with mode $(stat -c %a "$rep")"
echo "zel Flow1 cal report" >&3
wait_for "$out" "Calibrating curve 0 of Flow1:" 20 alive || fail "cal report shows nothing"
wait_for "$rep" "calibration successfully completed" 120 alive || fail "calibration did not complete"
grep -qF " 10) " "$rep" || fail "not all points run"
echo "zel Flow1 cal status" >&3
wait_for "$out" "idle" 20 alive || fail "status after the end"

# A second run, stopped after its first point.
echo "zel Flow1 cal 1 9 5 2 0.2" >&3
wait_for "$rep" "  1) " 30 alive || fail "second run did not start"
echo "zel Flow1 cal abort" >&3
wait_for "$out" "calibration aborted" 20 alive || fail "abort not answered"
wait_for "$rep" "calibration failed" 20 alive || fail "stopped run not ended"
grep -qF "aborted" "$rep" || fail "abort not in the report"
echo "zel Flow1 cal status" >&3
wait_for "$out" "error" 20 alive || fail "status after the stop"

# The relay tuning: a report of its own, stopped, the regulator given back.
echo "zel Flow1 cal ahoo" >&3
wait_for "$work/calib/Flow1-ahoo.log" "** Calibration : Aastroem-Haegglund On/Off Autotuning" 20 alive ||
  fail "no relay tuning report"
sleep 0.5
echo "zel Flow1 cal abort" >&3
wait_for "$work/calib/Flow1-ahoo.log" "tuning failed" 20 alive || fail "relay tuning not ended"
grep -qF "error restoring" "$work/calib/Flow1-ahoo.log" && fail "regulator not restored"
echo "zel Flow1 wp" >&3
wait_for "$out" "CrvEnable" 20 alive || fail "no parameters"
sleep 0.3
grep -E "17\) CrvEnable +: 1" "$out" >/dev/null || fail "curve use not given back"
# The feed-forward report is still the curve calibration's.
grep -qF "Feed-forward curve Calibration" "$rep" || fail "reports merged"

# A link planted at a report's name is not written through: the start fails.
printf 'keep\n' >"$work/outside"
rm -f "$work/calib/Flow1-ahoo.log"
ln -s "$work/outside" "$work/calib/Flow1-ahoo.log"
echo "zel Flow1 cal ahoo" >&3
echo "zel Flow1 cal status" >&3
sleep 1
[ "$(cat "$work/outside")" = keep ] || fail "report written through a planted link"
[ -L "$work/calib/Flow1-ahoo.log" ] || fail "planted link replaced by the report"

# Unknown device: result 2 of the sub-command.
echo "zel NoSuch cal status" >&3
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: calibrations in zelapp-mirt"
exit 0
