#!/bin/sh
# Every board type of zelapp-mirt comes up on the simulated board: its FPGA
# image loads, "ver" shows the board support, its devices carry their names,
# one output it drives reaches its register (the simulated board's register
# log) and one input set on the field side reads in its device; a board
# whose FPGA does not load reports it and the start-up goes on without its
# I/O.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work boards
# True when the register log holds a write of $2 (hex, lower case, no 0x)
# to physical address $1.
logged() { reg_writes "$1" | grep -qx "0x$2"; }

# Starts board type $1 (MAC id 5) with the settings in "$@" after it.
start_board() {
  _type=$1
  shift
  kill_program
  rm -f "$work/reg.log" "$work/ctl"
  start_node "$mirt" "b$_type" ZEL_SIM_BOARD_TYPE="$_type" ZEL_SIM_MACID=5 \
    ZEL_SIM_REGLOG="$work/reg.log" ZEL_SIM_BOARD_CTL="$work/ctl" "$@"
}

# The devices of the board type: "zel ld" lists them all.
expect_devices() {
  for _d in "$@"; do
    ask "zel ld" "$_d" 30 || fail "board $_type: device $_d missing"
  done
}

check_common() {
  grep -qF "BoardInit failure" "$out" && fail "board $_type: bring-up failed"
  # Only this user may drive the simulated board.
  [ "$(stat -c %a "$work/ctl")" = 600 ] || fail "board $_type: control socket mode $(stat -c %a "$work/ctl")"
  ask "ver" "MirtBsp v1.0" || fail "board $_type: no board support line"
  # The I/O board's image load and the file search print lines of their own.
  grep "FPGA Init\|Searching for" "$out" | grep -v "^FPGA Init\( - \|: \|$\)" | grep -v "^Searching for " &&
    fail "board $_type: the FPGA load's lines run into each other"
  true
}

# ---- TIRV-01 (25): named ports, safety devices, PTC input, SW_OK output.
start_board 25
wait_for "$out" "JELD Functions Init" 20 alive || fail "TIRV-01: no JELD functions"
check_common
expect_devices PortTirvIn1 PortTirvIn2 PortTirvOut1 PortTirvOut2 SafJeldEnaCh SafBrake SafPtc Board
# The start-up switched TIRV_SW_OK (bit 7 of DpIo word 8) on.
logged 0xE0004010 80 || fail "TIRV-01: TIRV_SW_OK not written"
# PTC of motor 1 tripped: the input bit is low on the wire (inverted port).
board_ctl "poke 0xE0004000 2 0x00FE"
ask "zel PortTirvIn1 ws" "PTC_M1" || fail "TIRV-01: no PTC_M1 bit"
answer | grep -q "PTC_M1 *: on" || fail "TIRV-01: PTC_M1 does not read tripped"
# An interrupt input drives a digital output through a connection: the
# pin's level set on the field side reaches output 1 (bit 8 of DpIo word 8).
cat >"$work/b25.cfg" <<'CFG'
ZEL:CFG_2.0::
CONNECTION:
-from "IntDigin1" -to "Digout1:SetPoint"
CONNECTION:
-from "Anin1" -to "Anout1:SetPoint"
CFG_END
CFG
ask "cfg load b25.cfg" "created" 100 || fail "TIRV-01: configuration not loaded"
board_ctl "pin 0 1"
wait_reg_write 0xE0004010 0x180 || fail "TIRV-01: pin 0 did not switch output 1"
ask "zel map" "TwoPhase Encoder inputs:" || fail "TIRV-01: no map"
answer | grep -q "owned by 'IntDigin1'" || fail "TIRV-01: map does not show the interrupt input's output"
answer | sed -n '/Interrupt Digins:/,/Digital outputs:/p' | grep -q "1)" || fail "TIRV-01: map without IntDigin1"
answer | sed -n '/Analogue inputs:/,/Analogue outputs:/p' | grep -q "1)" || fail "TIRV-01: map without Anin1"

# ---- MESK-02 (34): safety ports, brake, SPI loop with its modules.
start_board 34
wait_for "$out" "JELD Functions Init" 20 alive || fail "MESK-02: no JELD functions"
check_common
expect_devices SafBrakeStat SafStat SafOut Led SafJeldEnaCh SafPtc SafBrake
# SafOut: WD_ENA at bring-up, SW_ENA by the start-up (DpIo word 17).
logged 0xE0100022 3 || fail "MESK-02: SafOut not written with SW_ENA and WD_ENA"
board_ctl "poke 0xE0100004 2 0x003B"   # brake power gone
ask "zel SafStat ws" "BrakePower" || fail "MESK-02: no BrakePower bit"
answer | grep -q "BrakePower *: off" || fail "MESK-02: BrakePower does not read off"
ask "spi state" "Spi1 state:" || fail "MESK-02: no spi state"
# A loop number or service "spi" does not take is named with its bytes escaped.
esc=$(printf '\033')
for line in "spi state ${esc}[2J:Illegal parameter '\\x1B[2J'" "spi ${esc}[31m:Unknown service '\\x1B[31m'"; do
  ask "${line%%:*}" "\$3" || fail "MESK-02: '${line%%:*}' not refused: $(answer | cat -v)"
  answer | grep -qF -- "${line#*:}" || fail "MESK-02: no ${line#*:}: $(answer | cat -v)"
  answer | grep -q "$esc" && fail "MESK-02: '${line%%:*}' reached the console raw: $(answer | cat -v)"
done

# ---- TIRV-03 (19): safety status and outputs, paint outputs.
start_board 19
wait_for "$out" "JELD Functions Init" 20 alive || fail "TIRV-03: no JELD functions"
check_common
expect_devices SafOut SafStat PntOut SafBrake SafBrakeStat SafJeldEnaCh SafPtc Board
grep -q "^FPGA Init - programming" "$out" || fail "TIRV-03: no line of the I/O board's image load"
grep -qF " - WILP-01" "$out" && fail "TIRV-03: extension seen without one"
logged 0xE0100010 3 || fail "TIRV-03: SafOut not written with SW_OK and WD_OK"
board_ctl "poke 0xE0100006 2 0x000E"   # cabin interlock open
ask "zel SafStat ws" "CabinInterlock" || fail "TIRV-03: no CabinInterlock bit"
answer | grep -q "CabinInterlock *: off" || fail "TIRV-03: CabinInterlock does not read open"

# ---- LOSK-05 (22): user LEDs, outputs, SPI loop.
start_board 22
wait_for "$out" " - init ZEL managers" 20 alive || fail "LOSK-05: no managers"
check_common
expect_devices Led Board
ask "zel Led ws Usr1 1" "Usr1" || fail "LOSK-05: LED not written"
logged 0xE0100008 11 || fail "LOSK-05: user LED 1 not in DpIo word 4"
ask "spi state" "Node address: 2  Type: Rulp" || fail "LOSK-05: no Rulp node on the loop"
# A Rulp module's input drives output 2 (bit 1 of DpIo word 2).
cat >"$work/b22.cfg" <<'CFG'
ZEL:CFG_2.0::
CONNECTION:
-from "Spi1/Rulp1/Digin1" -to "Digout2:SetPoint"
CFG_END
CFG
ask "cfg load b22.cfg" "created" 100 || fail "LOSK-05: configuration not loaded"
board_ctl "spiin 2 0 1"
wait_reg_write 0xE0100004 0x2 || fail "LOSK-05: the Rulp input did not switch output 2"
# The Rulp node is a virtual protocol node behind this one (the node's first
# server connection): its module list names the module and its maker.
ask "qal 1 ver" "Vendor   : ZEL I/O modules" 20 || fail "LOSK-05: the Rulp node answers no module list"
answer | grep -q "AppName  : Rulp - v256.0.0.0" || fail "LOSK-05: the Rulp node's module list lacks the module"

# A reset drives the outputs off first: the twelve analog outputs to zero
# (0x8000, offset binary), then the digital outputs.
: >"$work/reg.log"
ask "reset" "->bsp reset (cold)" || fail "LOSK-05: no board reset"
got=$(awk '{print $2 "=" $3}' "$work/reg.log" | tr '\n' ' ')
want=""
for w in 0 1 2 3 4 5 6 7 8 9 10 11; do
  want="$want$(printf '0x%08x' $((0xE0100200 + 2 * w)))=0x8000 "
done
want="${want}0xe0100004=0x0"
case "$got" in
  "$want"*) ;;
  *) fail "LOSK-05: outputs-off sequence at reset: $got" ;;
esac

# ---- MESK-02 with SPI node 2 missing: the loop runs with the others.
start_board 34 ZEL_SIM_FAULT=spinode:2
ask "spi state" "Node address: 3  Type: Fenk" || fail "MESK-02 without node 2: loop not running"
answer | grep -q "Node address: 2" && fail "MESK-02 without node 2: node 2 listed"

# ---- WEMB-03 (17): only the CPU board's pins. An interrupt input (pin 0)
# drives the interrupt output on pin 10 (output levels, CPU-board word 45).
start_board 17
check_common
cat >"$work/b17.cfg" <<'CFG'
ZEL:CFG_2.0::
CONNECTION:
-from "IntDigin1" -to "IntDigout1:SetPoint"
CFG_END
CFG
ask "cfg load b17.cfg" "created" 100 || fail "WEMB-03: configuration not loaded"
board_ctl "pin 0 1"
wait_reg_write 0xE000005A 0x400 || fail "WEMB-03: pin 0 did not switch the output on pin 10"

# ---- FRAD (26): no I/O of its own.
start_board 26
check_common

# ---- The generic board (1): with nothing configured, its fixed devices
# (the analog loops, the servo drives, the system port) and the second
# DeviceNet network, as the README lists them.
start_board 1
ask "zel ld" "totally:" || fail "generic board: no device list"
[ "$(answer | grep '^ -' | tr -s ' ' '\n' | grep '^-' | LC_ALL=C sort | tr '\n' ' ')" = \
  "-Anin1 -Anin2 -Anout1 -Anout2 -SimServo1 -SimServo2 -SimStat -can2 " ] &&
  answer | grep -qx "totally: 8" || fail "generic board at start: $(answer)"

# ---- A board whose FPGA does not load: reported, the start-up goes on.
start_board 22 ZEL_SIM_FAULT=fpga
grep -qF "FPGA is not alive!" "$out" || fail "LOSK-05 without FPGA: not reported"
grep -qF "BoardInit failure" "$out" || fail "LOSK-05 without FPGA: start-up not told"
ask "ver" "MirtBsp" || fail "LOSK-05 without FPGA: shell not usable"

kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: every board type comes up on the simulated board"
exit 0
