#!/bin/sh
# A calibration of a device that another device owns, in the running
# program: zelapp-mirt on the simulated board, a feed-forward regulator
# "Flow1" (Anout1 -> Anin1) that is the fluid of an applicator "Gun1"
# (needle Digout1). The regulator cannot take set points of its own while
# the applicator owns it: the curve calibration's set points go through the
# applicator's "Fluid" signal, so each point switches paint on with that
# flow (needle open). A disabled applicator refuses them and the run fails
# at once; stopping a run sets the flow 0 through the applicator again, which
# closes the needle.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work calibration_mix

cat >"$work/gun.cfg" <<'CFG'
ZEL:CFG_2.0::
REGULATOR:
-name "Flow1" -use_output "Anout1" -use_input "Anin1"
APPLICATOR:
-name "Gun1" -use_needle "Digout1" -use_fluid "Flow1"
CFG_END
CFG

rep="$work/calib/Flow1.log"
start_node "$mirt" mirt


ask "cfg load gun.cfg" "created 2 item(s)" || fail "regulator and applicator not made"

# The applicator is not enabled yet: it refuses the first set point.
echo "zel Flow1 cal 1 9 1 2 0.2" >&3
wait_for "$rep" "error running setpoints to Flow1" 20 alive || fail "refused set point not reported"
wait_for "$rep" "calibration failed" 20 alive || fail "refused run not ended"

# Enabled: the points run through the applicator, paint on with each flow.
ask "zel Gun1 ws Enable 1 0" "   1) Enable          : true " || fail "not enabled"
echo "zel Flow1 cal 1 9 1 2 0.2" >&3
wait_for "$rep" "  2) " 60 alive || fail "first point not reached through the applicator"
grep -qF "error running setpoints" "$rep" && fail "set point refused while enabled"
poll "zel Gun1 ws" "   3) Needle          : on " || fail "needle not opened by the calibration"
ask "zel Flow1 ws" "Flow1 signals:" || fail "no Flow1 signals"

# Stopped: the set point 0 closes the needle through the applicator.
ask "zel Flow1 cal abort" "calibration aborted" || fail "abort not answered"
wait_for "$rep" "calibration failed" 20 alive || fail "stopped run not ended"
poll "zel Gun1 ws" "   3) Needle          : off " || fail "needle left open after the stop"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: calibration through an applicator in zelapp-mirt"
exit 0
