#!/bin/sh
# Board support of zelapp-mirt on the simulated board: the CPU-board FPGA's
# image loaded at start-up, the board support and the image in "ver", and
# the shell's "reset": a cold reset prints the board support's line and
# records the reboot, and the program goes on (the simulated board does
# not go down); a warm reset ends the program with status 12.
#   $1 path of zelapp-mirt
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work bsp

start_node "$mirt" mirt
grep -qF "Loading fpga file MIRT_TOP.rbf - programming" "$out" || fail "CPU-board image not loaded at start-up"
grep -qF " (Version 2.3) OK" "$out" || fail "CPU-board image load did not succeed"
ask "ver" "** Bsp Type     : MirtBsp v1.0" || fail "ver does not show the board support"
answer | grep -qF "** Firmware     : MIRT_TOP.rbf version 2.3" || fail "ver does not list the CPU-board image"

ask "reset" "->bsp reset (cold)" || fail "reset: no cold reset line"
wait_for "$work/mirt.rec" "system reboot -f" 10 alive || fail "reset: reboot not recorded"
ask "ver" "** Bsp Type" || fail "the program did not go on after the recorded reboot"

send "reset direct"
i=0
while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
kill -0 "$pid" 2>/dev/null && fail "reset direct: the program did not end"
wait "$pid"
status=$?
pid=""
exec 3>&-
[ "$status" -eq 12 ] || fail "reset direct: exit status $status, not 12"
grep -qF -- "->bsp reset (warm)" "$out" || fail "reset direct: no warm reset line"
echo "PASS: board support of zelapp-mirt: image load, ver, cold and warm reset"
exit 0
