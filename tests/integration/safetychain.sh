#!/bin/sh
# The Stov board's safety chain in the running zelapp-nalb (board type 23),
# played from the simulated board's control channel ("safety" verbs) and
# the console: the software enable (bit 6 of output port 1) is granted with
# all inputs good; a silent watchdog counterpart withdraws it after ten
# missed answers and posts its event once; answering again restores it; a
# latched error bit posts its event and is acknowledged in the FPGA; an edge
# of the panel monitor re-posts every reason still set; "saf gd" shows the
# history of the monitored inputs.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
make_work safetychain

# The hub comes with the first look-up of a name below "Safety".
cat >"$work/hub.cfg" <<'CFG'
ZEL:CFG_2.0::
PARAMETER:
-path "Safety/InPort1/LogEnable" -value 0
CFG_END
CFG
# Until the SPI loop's Horv node is there, a variable of its input port's
# name carries the panel monitor (bit 0).
cat >"$work/horv.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "Spi1/Horv1/InPort1"
CFG_END
CFG

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_BOARD_CTL="$work/ctl"
# How often event $1 of module $2 was shown by "zel elog" so far.
shown() { grep -c "unit=$2, error, code=$1\$" "$out"; }
drain() { ask "zel elog" "node 1 messages:" || fail "zel elog does not answer"; }

send "cfg load hub.cfg"
poll "zel ld" "Safety/StovSw" || fail "the hub did not come with the first look-up of its name"
for d in ChivStatus Safety/InPort9 Safety/OutPort4 Safety/ErrGroup8; do
  answer | grep -qF -- "$d" || since 0 | grep -qF -- "-$d" || fail "$d not listed"
done
if ! since 0 | grep -qF -- "-Spi1/Horv1/InPort1"; then
  send "cfg load horv.cfg"
  poll "zel ld" "Spi1/Horv1/InPort1" || fail "no stand-in for the Horv input port"
  horv=variable
fi

# ---- granted with all inputs good
enable_is 1 || fail "software enable not granted: output port 1 = $(stov_out1)"
ask "zel Safety/StovSw ws" "   3) Enable          : on" || fail "StovSw does not show the enable"

# ---- silent counterpart: dropped after ten misses (480 ms), one event
drain
board_reply "safety wd never" >/dev/null
enable_is 0 || fail "software enable not withdrawn by a silent watchdog counterpart"
poll "zel elog" "code=58" || fail "no watchdog event"
sleep 1.5
drain
n=$(($(shown 587 2) + $(shown 586 2)))
[ "$n" = 1 ] || fail "watchdog event posted $n times"
ask "zel Safety/StovSw ws" "   8) ParlCom         : false" || \
  answer | grep -qF "   7) FpgaCom         : false" || fail "StovSw shows no lost communication"

# ---- answering again: granted at the next control step
board_reply "safety wd always" >/dev/null
enable_is 1 || fail "software enable not restored when the counterpart answers again"

# ---- a latched error: HORVComNotOK (group 4 bit 2) posts 581 and is acknowledged
board_reply "safety err 4 both 0x4" >/dev/null
poll "zel elog" "unit=2, error, code=581" || fail "latched error not posted"
n=0
until board_reply "safety errget 4" | grep -q "^ok 0x0 0x0 acked 0x4$"; do
  n=$((n + 1)); [ $n -le 50 ] || fail "latched error not acknowledged: $(board_reply "safety errget 4")"; sleep 0.1
done
# A fan warning with its argument: group 5 bit 12 is fan 3 (7247, "i" 3).
board_reply "safety err 5 1 0x1000" >/dev/null
poll "zel elog" "unit=3, warn, code=7247, arg1=3" || fail "fan warning not posted with its fan"

# ---- panel-monitor edge: every reason still set is posted again
drain
board_reply "safety wd never" >/dev/null
send "zel Safety/StovSw ws 3 0"
poll "zel elog" "code=585" || fail "no event for the external reason"
enable_is 0 || fail "enable not withdrawn"
sleep 1
drain
before585=$(shown 585 2)
beforewd=$(($(shown 587 2) + $(shown 586 2)))
if [ "${horv:-}" = variable ]; then
  send "zel Spi1/Horv1/InPort1 ws 3 1 0"
else
  send "zel Safety/OutPort1 ws SW_MOTOR_ON 1"
fi
sleep 1
drain
[ $(shown 585 2) = $((before585 + 1)) ] || fail "edge did not re-post the external reason once"
[ $(($(shown 587 2) + $(shown 586 2))) = $((beforewd + 1)) ] || fail "edge did not re-post the watchdog reason once"
# Held: no further report.
sleep 1
drain
[ $(shown 585 2) = $((before585 + 1)) ] || fail "a held panel monitor re-posted again"
send "zel Safety/StovSw ws 3 1"
board_reply "safety wd always" >/dev/null
enable_is 1 || fail "enable not restored after the reasons were cleared"

# ---- the glitch history: CH1 (input port 2 bit 6) rises and falls
board_reply "safety inbit 2 6 1" >/dev/null
sleep 0.3
board_reply "safety inbit 2 6 0" >/dev/null
sleep 0.3
ask "saf gd" "signals monitored : [CH1+CH2+ENABLE1+ENABLE2_1+DRV1TEST1+DRV1TEST2+MotorIsOn]" || fail "saf gd: no history"
answer | grep -qF " : [CH1]=>ON" || fail "saf gd: CH1 rising not in the history"
answer | grep -qF " : [CH1]=>OFF" || fail "saf gd: CH1 falling not in the history"
ask "saf gd dump" "motor_on_secs" || fail "saf gd dump"
echo "PASS: safety chain of the Stov board"
exit 0
