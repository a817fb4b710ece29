#!/bin/sh
# zelapp-nalb on the Nalb board with the Stov board (type 23) of the
# simulated board: the board line and "ver" from the Nalb board support,
# the Stov FPGA loaded over the P1010 pins, "fwver", and the safety
# micro-controller's firmware: a new StovParl.HEX programmed and verified
# once, not again on the next start, an unsound one refused with the
# controller untouched; the test adapter (255) loads the FPGA only; an
# unknown application id or an FPGA that never configures fail the board.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the board's control channel"; exit 0; }
make_work nalbboard
support=$(cd "$(dirname "$0")/../support" && pwd)
# The controller's image information lies beside the program.
inf="$(dirname "$nalb")/StovParl.HEX.inf"
cleanup_more() { rm -f "$inf"; }
rm -f "$inf"

# A control line to the running node's board; its reply on standard output.
ctl() { python3 "$support/simboard.py" "$work/ctl" "$1"; }

# Writes a HEX file $1: 32 code bytes 0..31 and 4 EEPROM bytes; with $2
# "bad" the last data record's checksum is wrong.
hexfile() {
  python3 - "$1" "${2:-}" <<'EOF'
import sys
def rec(addr, data, bad=False):
    b = [len(data), addr >> 8, addr & 255, 0] + data
    s = (-sum(b) + (1 if bad else 0)) & 255
    return ":" + "".join("%02X" % x for x in b + [s]) + "\r\n"
bad = sys.argv[2] == "bad"
text = rec(0, list(range(16))) + rec(16, list(range(16, 32))) + rec(0x3000, [0xA0, 0xA1, 0xA2, 0xA3], bad)
open(sys.argv[1], "w", newline="").write(text + ":00000001FF\r\n")
EOF
}

start_nalb() {
  start_node "$nalb" nalb ZEL_SIM_BOARD_CTL="$work/ctl" "$@"
}

# ---------------------------------------------------------------- a new image
hexfile "$work/StovParl.HEX"
start_nalb ZEL_SIM_BOARD_TYPE=23
grep -qF " - board type STOV, 256.00 MB RAM, 400.00 MHz" "$out" || fail "board line does not say STOV"
grep -qF "Loading fpga file STOV_FPGA.rbf ->  - programming" "$out" || fail "Stov FPGA not loaded"
grep -qF "Version : 3.1" "$out" || fail "no FPGA version after the load"
grep -qF "info: current version is: 1.2" "$out" || fail "controller version not read"
grep -qF "info: updating PARL FW." "$out" || fail "new image not programmed"
grep -qF "   36 bytes loaded" "$out" || fail "not every byte of the image loaded"
grep -qF "info: PARL FW updated, new version is: 1.3" "$out" || fail "upgrade not reported"
ask "fwver" "CHIV FW version: 1.0" || fail "fwver"
answer | grep -qF "PARL FW version: 1.3" || fail "fwver: controller version"
answer | grep -qF "FPGA FW version: 3.1" || fail "fwver: FPGA version"
ask "ver" "** Build Name" || fail "ver"
answer | grep -qF "** Board Type   : STOV" || fail "ver: board type"
answer | grep -qF "** Bsp Type     : NalbBsp v1.0" || fail "ver: board support"
answer | grep -qF "** Firmware     : StovParl.HEX version 1.3" || fail "ver: controller image"
answer | grep -qF "** Firmware     : STOV_FPGA.rbf version 3.1" || fail "ver: FPGA image"
ctl "nalb flash code 0 4" | grep -qx "ok 00 01 02 03" || fail "code flash not programmed"
ctl "nalb flash eeprom 0 5" | grep -qx "ok a0 a1 a2 a3 ff" || fail "EEPROM not programmed"
ctl "nalb sum" | grep -qF " erases 1 pages 2" || fail "not one erase and two pages: $(ctl "nalb sum")"
[ -f "$inf" ] || fail "no image information saved"
grep -q "^system zerezaappid$" "$work/nalb.rec" || fail "application id not asked of the board"
kill_program

# ---------------------------------------------------------------- the same image again
start_nalb ZEL_SIM_BOARD_TYPE=23
grep -qF "info: images are equal, no update needed" "$out" || fail "second start: image not known"
grep -qF "info: updating PARL FW." "$out" && fail "second start: image programmed again"
ctl "nalb sum" | grep -qF " erases 0 pages 0" || fail "second start: controller touched"
kill_program

# ---------------------------------------------------------------- an unsound image
rm -f "$inf"
hexfile "$work/StovParl.HEX" bad
start_nalb ZEL_SIM_BOARD_TYPE=23
grep -qF "Error in inputfile" "$out" || fail "unsound image: not refused"
grep -qF "error: failed to reprogram PARL FW" "$out" || fail "unsound image: failure not reported"
ctl "nalb sum" | grep -qF " erases 0 pages 0" || fail "unsound image: controller touched"
ask "fwver" "PARL FW version: 1.2" || fail "unsound image: controller version changed"
[ -f "$inf" ] && fail "unsound image: information saved"
kill_program
rm -f "$work/StovParl.HEX"

# ---------------------------------------------------------------- the test adapter
start_nalb ZEL_SIM_BOARD_TYPE=255
grep -qF "*** Warning: Running on TestAdapter board ***" "$out" || fail "test adapter: no warning"
grep -qF "Loading fpga file STOV_FPGA.rbf" "$out" || fail "test adapter: FPGA not loaded"
grep -qF "Checking for PARL FW update" "$out" && fail "test adapter: controller checked"
grep -qF "BoardInit failure" "$out" && fail "test adapter: board failed"
kill_program

# ---------------------------------------------------------------- boards that fail
start_nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_APPID=7
grep -qF "FATAL ERROR: unknown board (7)!" "$out" || fail "unknown id: not reported"
grep -qF "*** Fatal Error: Running on Undefined" "$out" || fail "unknown id: no fatal line"
grep -qF "*** STOV required" "$out" || fail "unknown id: no STOV line"
grep -qF "*** Fatal Error: BoardInit failure" "$out" || fail "unknown id: board not failed"
kill_program
start_nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_FAULT=stovfpga
grep -qF "CONF_DONE=0 NSTATUS=1" "$out" || fail "dead FPGA: lines not reported"
cat "$work/nalb.out" "$work/nalb.err" | grep -qF "Not able to boot fpga" || fail "dead FPGA: no internal error"
grep -qF "*** Fatal Error: BoardInit failure" "$out" || fail "dead FPGA: board not failed"
ask "fwver" "Unknown command: 'fwver'" || fail "dead FPGA: fwver made"
kill_program
echo "PASS: zelapp-nalb on the Stov board: board support, FPGA, fwver, controller upgrade once, unsound image refused, test adapter, failing boards"
exit 0
