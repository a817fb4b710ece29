#!/bin/sh
# The Stov board's SPI loops and fast channels in the running zelapp-nalb on
# the simulated Nalb/Stov board (board type 23; the model:
# sim/sim_stovspi.cpp). "spi state" shows both loops and their nodes; a
# configuration that names the boards' devices makes the Horv, Gosk and
# Luzk node devices with their ports, an interrupt input and an encoder;
# node inputs set on the model read through the ports and the Luzk axes;
# an interrupt input's edges are all taken from "/dev/nalbio" and its level
# drives a Gosk output; an encoder's speed and position follow the model's
# counts; the program's exit ends the interrupt task at once.
#
# Expected numbers: the encoder TwoPhaseEnc1 counts on channel 0 with four
# counts per cycle. The feeder adds 1 count every 4950000 ticks of the
# 99 MHz counter (50 ms): 1 x 99000000 / 4950000 / 4 = 5 cycles per second.
# 400 counts give the position 400 / 4 = 100.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
make_work stovfastio
support=$(cd "$(dirname "$0")/../support" && pwd)

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_MACID=3 ZEL_SIM_BOARD_CTL="$work/ctl"
grep -qF "Spi1 OK" "$out" || fail "loop Spi1 did not start"
grep -qF "Spi2 OK" "$out" || fail "loop Spi2 did not start"

# ---- both loops and their nodes
ask "spi state" "No nodes found on" 20
answer | grep -qF "Spi1 state: 'Connected'" || fail "spi: Spi1 not connected"
answer | grep -qF "Spi2 state: 'Connected'" || fail "spi: Spi2 not connected"
for node in "1  Type: Horv  Ver: 1.0" "2  Type: Gosk  Ver: 1.0" "1  Type: Luzk  Ver: 1.0" \
  "2  Type: Fenk  Ver: 2.1" "3  Type: Rulp  Ver: 1.0" "4  Type: Kasp  Ver: 1.2"; do
  answer | grep -qF "Node address: $node" || fail "spi: no node '$node'"
done
ask "spi state 3" "Illegal parameter '3'" || fail "spi: a third loop accepted"

# ---- the devices, made by a configuration that names them
cat >"$work/stov.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "HorvIn1"
-name "LuzkId"
-name "EncPos"
CONNECTION:
-from "Spi1/Horv1/InPort1" -to "HorvIn1:SetPoint"
-from "Spi2/Luzk1Input:Axis1X" -to "LuzkId:SetPoint"
-from "IntDigin3" -to "Spi1/Gosk1/Digout1:SetPoint"
-from "TwoPhaseEnc1:Accu" -to "EncPos:SetPoint"
CFG_END
CFG
ask "cfg load stov.cfg" "created" 100 || fail "configuration not loaded"
answer | grep -qF -- "->  error" && fail "configuration: errors"
ask "zel ld" "totally:" || fail "no device list"
for d in Spi1/Horv1 Spi1/Horv1/InPort1 Spi1/Horv1/InPort5 Spi1/Horv1/OutPort1 Spi1/Gosk1 \
  Spi1/Gosk1/InPort7 Spi1/Gosk1/OutPort3 Spi1/Gosk1/Digout1 Spi2/Luzk1 Spi2/Luzk1Input \
  IntDigin3 TwoPhaseEnc1; do
  answer | grep -qF -- "-$d " || fail "device $d not listed"
done
# The node devices enabled their nodes on the loops.
ask "spi state" "No nodes found on" 20
for node in "1  Type: Horv" "2  Type: Gosk" "1  Type: Luzk"; do
  answer | grep -qF "Node address: $node  Ver: 1.0  Enabled: 1" || fail "spi: node '$node' not enabled"
done
answer | grep -qF "Node address: 3  Type: Rulp  Ver: 1.0  Enabled: 0" || fail "spi: an unused node enabled"
ask "zel map" "TwoPhase Encoder inputs:" || fail "no map"
answer | sed -n '/Interrupt Digins:/,/Digital outputs:/p' | grep -q "3)" || fail "map without IntDigin3"
answer | sed -n '/TwoPhase Encoder inputs:/,/Cross Connections/p' | grep -q "1)" || fail "map without TwoPhaseEnc1"

# ---- node inputs: Horv PNL_MOF (bit 1) reads inverted, the Luzk axes
board_ctl "spiin 1 1 0 0x0001" "spiin 2 1 0 1234" "spiin 2 1 13 65000"
ask "zel Spi1/Horv1/InPort1 ws" "PNL_MOF" || fail "InPort1 without PNL_MOF"
answer | grep -q "PNL_MON *: on" || fail "PNL_MON does not read on"
answer | grep -q "PNL_MOF *: on" || fail "PNL_MOF does not read inverted"
ask "zel Spi2/Luzk1Input ws" "Axis7Y" || fail "no Luzk axes"
answer | grep -q "Axis1X *: 1234" || fail "Axis1X does not read 1234"
answer | grep -q "Axis7Y *: 65000" || fail "Axis7Y does not read 65000 (unsigned)"

# ---- interrupt input: its level drives a Gosk output; edges are taken
board_ctl "fastin 2 1"
# Waits up to 5 s for the value $1 in Gosk data word 1 (OutPort2).
wait_out() {
  _n=0
  until python3 "$support/simboard.py" "$work/ctl" "spiout 1 2 1" | grep -qx "ok $1"; do
    _n=$((_n + 1)); [ "$_n" -le 50 ] || return 1; sleep 0.1
  done
}
wait_out 1 || fail "IntDigin3 at 1 did not switch Spi1/Gosk1/Digout1 on"
board_ctl "fastin 2 0"
wait_out 0 || fail "IntDigin3 at 0 did not switch Spi1/Gosk1/Digout1 off"
replies=$(python3 "$support/simboard.py" "$work/ctl" "fastedges 2 400") || fail "edges not taken: $replies"
[ "$replies" = "ok 400" ] || fail "edges: $replies"
ask "zel IntDigin3 wp" "EdgeEnable" || fail "no EdgeEnable"
answer | grep -q "EdgeEnable *: true" || fail "EdgeEnable does not read true"
send "zel IntDigin3 wp EdgeEnable 0"
ask "zel IntDigin3 wp" "EdgeEnable  : false" || fail "EdgeEnable not switched off"
replies=$(python3 "$support/simboard.py" "$work/ctl" "fastconf 2")
[ "$replies" = "ok 0" ] || fail "edges not switched off: $replies"

# ---- encoder: 1 count per 50 ms at four counts per cycle
# Feeds $1 steps of one count each 50 ms (with the ticks of 50 ms).
feeder() {
  python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
f = s.makefile("rw", encoding="ascii", newline="\n")
for i in range(int(sys.argv[2])):
    f.write("fastcount 0 1 4950000\n"); f.flush()
    if not f.readline().startswith("ok"): sys.exit(1)
    time.sleep(0.05)
' "$work/ctl" "$1"
}
feeder 60 &
feed=$!
sleep 0.5
# The speed settles once a few counts came (the feeder may start late on a
# busy machine); it runs for 3 s.
poll "zel TwoPhaseEnc1 ws" "RawVal          : 5.0" 12 >/dev/null || { answer; fail "encoder speed is not 5 cycles/s"; }
wait "$feed" || fail "feeder"
board_ctl "fastcount 0 340 4950000"
poll "zel TwoPhaseEnc1 ws" "Accu            : 100" 30 >/dev/null || { answer; fail "encoder position is not 100"; }
# Standing still, the speed falls to 0 within a second.
sleep 1.2
ask "zel TwoPhaseEnc1 ws" "RawVal" >/dev/null
answer | grep -q "RawVal *: 0\.0" || { answer; fail "encoder speed does not fall to 0"; }

kill -0 "$pid" 2>/dev/null || fail "program ended"

# ---- "quit 0 cleanup" runs the process's exit: the interrupt task, waiting
# in its read, ends with it at once.
send "quit 0 cleanup"
n=0
while kill -0 "$pid" 2>/dev/null; do
  n=$((n + 1)); [ $n -le 30 ] || fail "quit did not end the program within 3 s"; sleep 0.1
done
pid=""
grep -qF "error from read()" "$work/nalb.err" && fail "the interrupt task failed a read"
echo "PASS: the Stov SPI boards, interrupt inputs and encoders work in the running program"
exit 0
