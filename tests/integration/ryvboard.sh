#!/bin/sh
# The RYV pressure/flow board (board type 33) in the running program on the
# simulated board (its DSP model: sim/sim_ryv.cpp): the bring-up loads the
# CPU-board FPGA, hands over to the motor-position drivers, boots the DSP
# and keeps a calibration backup in the configuration directory, which on
# the simulated board lies inside the working directory. A configuration
# makes a pressure regulator on channel 1 and a flow regulator on channel 2
# (their valves, sensors and flow made on the way); both reach their set
# points. "ryv createbackup" and "ryv install_backup" write and restore the
# backup; a bad flash checksum is reported; a board reset shuts the valves;
# the service code of the setting opens the service parameters;
# a DSP that never runs is tried five times and the shell stays usable.
#
# Expected numbers: the model's flash block holds 0x1000 + i in word i, so
# RAM word 6144 + 6 reads 0x1006 once the block is back. RAM word w lies at
# 0xE0004000 + 2 w: the mode words 25, 83, 141 at 0xE0004032, 0xE00040A6,
# 0xE000411A; the CPU-board word 49 at 0xE0000062.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work ryvboard
logged() { reg_writes "$1" | grep -qx "0x$2"; }

# The host's own configuration directory must stay as it was.
etc_before=$(ls -la /etc/opt 2>&1)

start_ryv() {
  kill_program
  rm -f "$work/reg.log" "$work/ctl"
  start_node "$mirt" ryv ZEL_SIM_BOARD_TYPE=33 ZEL_SIM_MACID=5 \
    ZEL_SIM_REGLOG="$work/reg.log" ZEL_SIM_BOARD_CTL="$work/ctl" "$@"
}

# ---- bring-up
start_ryv
for line in "Loading fpga file RYV_TOP.rbf" "Sizeof RyvDpr: 16384" \
  " - init motorposition drivers, number of retries: 0" " - loading dsp image..." \
  " - create calibration file backup.. ok"; do
  grep -qF -- "$line" "$out" || fail "bring-up: no line '$line'"
done
grep -qF "BoardInit failure" "$out" && fail "bring-up failed"
grep -qF "retry no" "$out" && fail "the DSP needed more than one boot"
[ -s "$work/etc/opt/zel/calibBackup" ] || fail "no calibration backup in the working directory"
[ "$(wc -w <"$work/etc/opt/zel/calibBackup")" -eq 254 ] || fail "backup is not 254 words"
ask "help ryv" "ryv createbackup" || fail "no ryv command"

# ---- regulators on the simulated valves
cat >"$work/ryv.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "PressSet" -unit 1
-name "FlowSet" -unit 4
CONNECTION:
-from "PressSet" -to "RYV/IP1:SetPoint"
-from "FlowSet" -to "ryv/reg2:SetPoint"
CFG_END
CFG
ask "cfg load ryv.cfg" "created 4 item(s)" 100 || fail "configuration not loaded"
ask "zel ld" "RYV/DPS2" || fail "no device list"
for d in RYV RYV/IP1 RYV/V1 RYV/PS1 RYV/REG2 RYV/V2 RYV/FS2 RYV/PS2; do
  answer | grep -qF -- "-$d " || fail "device $d not made"
done
send "zel PressSet ws SetPoint 3 0"
send "zel FlowSet ws SetPoint 40 0"
poll "zel RYV/IP1 ws" "   7) Actual          : 3.00 bar " || fail "pressure regulator not at 3 bar"
poll "zel RYV/REG2 ws" "   7) Actual          : 40.0 Nl/min " || fail "flow regulator not at 40 Nl/min"
ask "zel RYV/V1 ws" "   8) Mode            : 5 " || fail "valve 1 not in pressure regulation"
ask "zel RYV/V2 ws" "   8) Mode            : 6 " || fail "valve 2 not in flow regulation"
ask "zel RYV/PS1 ws" "      Status : 0x00000000" || fail "pressure sensor 1 not healthy"
ask "zel RYV ws" "SupplyPress     : 6.00 bar" || fail "board device without supply pressure"
answer | grep -qF "      Status : 0x00000000" || fail "board device not healthy"
# A motor sweep near the top of an int ends at its end: the approach stops
# at the start, and one step of the largest size lies past the end.
ask "ryv mrespons RYV/V1 2147483000 2147483647 2147483647 0" "\$0" 100 ||
  fail "motor sweep near the top of an int did not end: $(answer | tail -5)"
[ "$(answer | grep -c '2147483000\.0 ')" = 1 ] || fail "motor sweep: $(answer | tail -5)"

# ---- calibration backup: written again from the flash, then restored
rm -f "$work/etc/opt/zel/calibBackup"
ask "ryv createbackup" "Backup file saved" || fail "backup not written"
[ -s "$work/etc/opt/zel/calibBackup" ] || fail "backup file missing after createbackup"
ask "ryv createbackup" "compare: equal yes" || fail "backup does not match the flash"
board_ctl "poke 0xE000700C 2 0xDEAD"   # RAM word 6150 spoiled
ask "ryv install_backup" "backup file installed" || fail "backup not installed"
python3 "$(dirname "$0")/../support/simboard.py" "$work/ctl" "peek 0xE000700C 2" | grep -qx "ok 0x1006" ||
  fail "calibration word not restored"
ask "ryv createbackup force" "compare: equal yes" || fail "flash differs after the install"

# ---- a bad flash checksum is reported
board_ctl "ryv badsum 1"
ask "ryv createbackup force" " calibflash data not valid!" || fail "bad checksum not reported by the command"
poll "zel elog" "arg1=Calib checksum" || fail "bad checksum not in the event log"
board_ctl "ryv badsum 0"

# ---- a board reset shuts the valves and clears the output word
: >"$work/reg.log"
ask "reset" "->bsp reset (cold)" || fail "no board reset"
for a in 0xE0004032 0xE00040A6 0xE000411A; do
  logged "$a" 2 || fail "reset: valve mode word $a not shut"
done
logged 0xE0000062 0 || fail "reset: CPU-board word 49 not cleared"

# ---- the flash checksum fault from power-on: the start-up backup fails
start_ryv ZEL_SIM_FAULT=ryvbadsum
grep -qF " - create calibration file backup.. failed" "$out" || fail "bad flash not reported at start-up"
# The board device, once configured, reports it too.
ask "cfg load ryv.cfg" "created 4 item(s)" 100 || fail "configuration not loaded with a bad flash"
poll "zel elog" "arg1=Calib checksum" || fail "bad flash not in the event log"

# ---- drivers that never answer: reported, bring-up goes on. The service
# code comes from the setting: only it opens the service parameters.
start_ryv ZEL_SIM_FAULT=ryvdrivers ZEL_RYV_SERVICE_CODE=4711
grep -qF " - init motorposition drivers: no answer within 1000 ms" "$out" || fail "silent drivers not reported"
grep -qF "BoardInit failure" "$out" && fail "silent drivers stopped the bring-up"
ask "cfg load ryv.cfg" "created 4 item(s)" 100 || fail "configuration not loaded after silent drivers"
send "zel RYV wp TuneCode 6402"
ask "zel RYV wp LogSpeed 5" "param no. 10 does not exist" || fail "the default code opened the service parameters"
send "zel RYV wp TuneCode 4711"
ask "zel RYV wp LogSpeed 7" "  10) LogSpeed    : 7" || fail "the code of the setting did not open the service parameters"

# ---- a DSP that never runs: five attempts, then the shell goes on
start_ryv ZEL_SIM_FAULT=dsp
wait_for "$out" "BoardInit failure" 20 alive || fail "DSP failure not told to the start-up"
grep -qF "******** Unable to boot DSP *********" "$out" || fail "no 'Unable to boot DSP'"
[ "$(grep -c " - loading dsp image..." "$out")" -eq 5 ] || fail "not five boot attempts"
grep -qF " retry no 4:" "$out" || fail "no retry lines"
ask "ver" "MirtBsp" || fail "shell not usable without the DSP"

kill_program
[ "$(ls -la /etc/opt 2>&1)" = "$etc_before" ] || fail "/etc/opt changed"
echo "PASS: the RYV board comes up, regulates, keeps its calibration backup and reports its faults"
exit 0
