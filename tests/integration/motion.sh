#!/bin/sh
# Interpolation axes in the running program: zelapp-mirt on the simulated
# board has two servo drives "SimServo1" and "SimServo2" whose actual
# position follows the commanded one. A configuration file makes an axis
# over SimServo1; "zel ... ws" switches its motor on and moves it to a set
# position, which the servo reaches. A second file makes a two-joint
# manipulator over that axis and SimServo2; a Cartesian target moves both
# joints; a parameter is changed with "wp" and "cfg dump" writes the
# entries back.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work motion

cat >"$work/axis.cfg" <<'CFG'
ZEL:CFG_2.0::
IPOLAXIS:
-name "Ax1" -use_output "SimServo1"
CFG_END
CFG
cat >"$work/manip.cfg" <<'CFG'
ZEL:CFG_2.0::
GLON_IPOL:
-name "Rb" -use_Axis1 "Ax1" -use_Axis2 "SimServo2"
CFG_END
CFG
# The joints of a manipulator must exist: "Digout9" would be made on demand
# by a device look-up that creates, but is not here.
cat >"$work/bad.cfg" <<'CFG'
ZEL:CFG_2.0::
GLON_IPOL:
-name "RbBad" -use_Axis1 "SimServo2" -use_Axis2 "Digout9"
CFG_END
CFG

start_node "$mirt" mirt

echo "cfg load axis.cfg" >&3
wait_for "$out" "created 1 item(s)" 20 alive || fail "axis not made"
# The range goes to the servo, which takes it while its motor is off.
echo "zel Ax1 wp MaxVal 20" >&3
wait_for "$out" "   2) MaxVal      : 20" 20 alive || fail "MaxVal not written"
echo "zel Ax1 ws Enable 1 0" >&3
echo "zel Ax1 ws Move 1 0" >&3
echo "zel Ax1 ws SetPos 12.5 0" >&3
# Shows the axis until it has arrived (0.43 s at 100 per s and 100 per s²).
poll "zel Ax1 ws" "   7) ActPos          : 12.5 mm " || fail "axis did not reach its set position"
echo "zel Ax1 ws" >&3
sleep 0.3
echo "zel Ax1 ws" >&3
wait_for "$out" "   9) InPos           : true " 20 alive || fail "axis not in position"
echo "zel SimServo1 ws" >&3
wait_for "$out" "   7) Actual          : 12.5" 20 alive || fail "servo not at 12.5"
# Out of range: refused, and the axis is blocked until it connects again.
echo "zel Ax1 ws SetPos 30 0" >&3
wait_for "$out" "signal 'SetPos' could not be set" 20 alive || fail "out of range accepted"
echo "zel Ax1 ws Connect 1 0" >&3
echo "zel Ax1 ws Enable 1 0" >&3
echo "zel Ax1 ws Move 1 0" >&3

echo "cfg load bad.cfg" >&3
wait_for "$out" "loading config file 'bad.cfg' ->  error" 20 alive || fail "bad manipulator accepted"
echo "zel ld Digout9" >&3
wait_for "$out" "    Name" 20 alive || fail "no device list"
sleep 0.2
grep -q "^  Digout9 " "$out" && fail "joint made on demand"
echo "cfg load manip.cfg" >&3
wait_for "$out" "loading config file 'manip.cfg' -> created 1 item(s)" 20 alive || fail "manipulator not made"
echo "zel Rb ws Enable 1 0" >&3
echo "zel Rb ws Move 1 0" >&3
echo "zel Rb ws AxisX 2.5 0" >&3
echo "zel Rb ws AxisY -4 0" >&3
poll "zel SimServo2 ws" "   7) Actual          : -4" || fail "manipulator did not reach its target"
echo "zel SimServo1 ws" >&3
wait_for "$out" "   7) Actual          : 2.5" 20 alive || fail "joint 1 not at 2.5"
echo "zel Rb wp VelMax 250" >&3
wait_for "$out" "   7) VelMax      : 250" 20 alive || fail "VelMax not written"
echo "cfg dump ZEL" >&3
wait_for "$out" "CFG_END" 20 alive || fail "no dump"
sleep 0.2
grep -qF -- '-name "Ax1" -use_output "SimServo1"' "$out" || fail "IPOLAXIS not in the dump"
grep -qF -- '-name "Rb" -use_Axis1 "Ax1" -use_Axis2 "SimServo2"' "$out" || fail "GLON_IPOL not in the dump"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: interpolation axes in zelapp-mirt"
exit 0
