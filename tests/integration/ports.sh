#!/bin/sh
# Live ports in the running program: zelapp-mirt on the simulated board has
# a digital input port, an output port (wired back to the inputs bit for
# bit) and the system port "SimStat". A configuration file makes the output
# field "DoPort(1-4)" a one-of-four selector, switches logging of the system
# port on and connects "Digin3" to "Digout5"; "digout 3 1" then sets output
# 3, which input 3 reads back, and the connection switches output 5 on.
# "digin"/"digout" show the live grids, "zel ... ws/wp" read and write the
# devices, and every digout use is logged with the session it came from.
# Lines too long for the console or a batch file are refused whole, and a
# bit value other than 0 and 1 is refused.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work ports

cat >"$work/ports.cfg" <<'CFG'
ZEL:CFG_2.0::
PARAMETER:
-path "DoPort(1-4)/InterLock" -value 1
PARAMETER:
-path "SimStat/LogEnable" -value 1
CONNECTION:
-from "Digin3" -to "Digout5:SetPoint"
CFG_END
CFG

start_node "$mirt" mirt

# Shows the output grid until the row $1 appears (at most 10 s).
wait_row() { poll "digout" "$1"; }

header='                 | 1| 2| 3| 4| 5| 6| 7| 8| 9|10|11|12|13|14|15|16|'
echo "cfg load ports.cfg" >&3
wait_for "$out" "created 3 item(s)" 20 alive || fail "configuration not loaded"
echo "digout 3 1" >&3
# Output 3 on, read back by input 3, passed on to output 5.
wait_row '| 0| 0| 1| 0| 1| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0| 0|' || fail "output 5 did not follow input 3"
grep -qF -- "$header" "$out" || fail "no grid header"
echo "digin" >&3
wait_for "$out" "| 0| 0| 1| 0| 1| 0|" 20 alive || fail "inputs do not read the outputs back"

echo "zel Digin3 ws" >&3
wait_for "$out" "Digin3 signals:" 20 alive || fail "Digin3 not found"
echo "zel SimStat ws Lamp 1" >&3
wait_for "$out" "   8) Lamp            : on " 20 alive || fail "system port bit not written"
wait_for "$out" "   3) Value           : 0x0010 " 20 alive || fail "system port word wrong"
echo "zel DoPort(1-4) wp" >&3
wait_for "$out" "   7) InterLock   : 1" 20 alive || fail "output field not in interlock mode"
# The selector: output 2 on (the write takes effect 1 s after it was typed),
# then 4, which first switches 2 off.
echo "zel DoPort(1-4) ws SetPoint 2" >&3
wait_row '| 0| 1| 1| 0| 1| 0|' || fail "selector output 2 not on"
echo "zel DoPort(1-4) ws SetPoint 4 0" >&3
wait_row '| 0| 0| 1| 1| 1| 0|' || fail "selector did not move from output 2 to 4"
echo "zel map" >&3
wait_for "$out" "- from 'Digin3:Value' --> to 'Digout5:SetPoint'" 20 alive || fail "connection not mapped"
echo "digout 17 1" >&3
wait_for "$out" "out of range" 20 alive || fail "bit 17 not refused"
echo "digout 3 0" >&3
wait_row '| 0| 0| 0| 1| 0| 0|' || fail "output 5 did not follow input 3 going off"
# A console line longer than 119 characters is refused whole: its tail past
# the buffer ("digout 6 1") does not run as a command of its own.
pad=$(printf '%0117d' 0 | tr 0 x)
send "# $pad digout 6 1"
wait_for "$out" "line too long" 20 alive || fail "overlong console line not refused"
grep -A1 -F "line too long" "$out" | grep -qx '\$3' || fail "overlong console line without result 3"
wait_row '| 0| 0| 0| 1| 0| 0| 0| 0|' || fail "a piece of the overlong console line ran"
# The same in a batch file (lines of up to 78 characters): the overlong line
# is refused, the next one runs.
printf '# %s digout 6 1\ndigout 8 1\n' "$(printf '%076d' 0 | tr 0 x)" >"$work/long.bat"
send "call $work/long.bat"
wait_for "$out" "(\$3)" 20 alive || fail "overlong batch line not refused"
wait_row '| 0| 0| 0| 1| 0| 0| 0| 1|' || fail "a piece of the overlong batch line ran, or the next line did not"
# Numbers are taken as typed: a bit value other than 0 and 1 changes nothing.
send "digout 6 2"
wait_for "$out" "'2' is out of range (0 to 1)" 20 alive || fail "digout 6 2 not refused"
wait_row '| 0| 0| 0| 1| 0| 0| 0| 1|' || fail "digout 6 2 switched output 6"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: live ports in zelapp-mirt"
exit 0
