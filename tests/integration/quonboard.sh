#!/bin/sh
# The high-voltage controller boards QUON-02 (32) and QUON-02B (35) come up
# on the simulated board: the CPU-board words of their bring-up are written
# in order (the simulated board's register log), the DSP is booted and
# runs, a board reset holds it in reset again; a DSP that never boots is
# tried five times, reported, and the start-up goes on with a usable shell.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work quonboard

# Starts board type $1 (MAC id 5) with the settings in "$@" after it.
start_board() {
  _type=$1
  shift
  kill_program
  rm -f "$work/reg.log" "$work/ctl"
  start_node "$mirt" "q$_type" ZEL_SIM_BOARD_TYPE="$_type" ZEL_SIM_MACID=5 \
    ZEL_SIM_REGLOG="$work/reg.log" ZEL_SIM_BOARD_CTL="$work/ctl" "$@"
}

# The reply of control line $1.
ctl() { python3 "$(dirname "$0")/../support/simboard.py" "$work/ctl" "$1" || fail "board control: $1"; }

# The register log as "address=value" words (watched CPU-board words only).
writes() { awk '{print $1 ":" $2 "=" $3}' "$work/reg.log" | tr '\n' ' '; }

# True when the register log starts with the writes in $1.
writes_start_with() {
  case "$(writes)" in
    "$1"*) return 0 ;;
    *) return 1 ;;
  esac
}

# The DSP held and released during one load: held, a wake-up pulse, held,
# released once the transmit FIFO is full.
boot_pulses="W32:0xe0000058=0x0 W32:0xe0000058=0x400 W32:0xe0000058=0x0 W32:0xe0000058=0x400 "

# ---- QUON-02 (32): telegram variant.
start_board 32
grep -qF "BoardInit failure" "$out" && fail "QUON-02: bring-up failed"
grep -qF " - loading dsp image..." "$out" || fail "QUON-02: DSP image not loaded"
grep -qF "retry no" "$out" && fail "QUON-02: boot needed a retry"
ask "zel ld" "board 5 devices:" || fail "QUON-02: zel ld does not list the board"
ask "ver" "Board Type   : QUON-02," || fail "QUON-02: ver does not name the board"
# Configuration interface off, control word, clock, block deselected, DSP
# held, enables; the boot; then the telegram interface selects its block.
want="W32:0xe0000018=0x0 W32:0xe000001c=0x10001 W32:0xe0000040=0x10000 W16:0xe0000048=0x2 \
W32:0xe0000058=0x0 W16:0xe0000058=0x0 W32:0xe000005c=0x4000400 W32:0xe000005c=0x4000402 \
${boot_pulses}W16:0xe0000048=0x3 "
writes_start_with "$want" || fail "QUON-02: bring-up writes: $(writes)"
ctl "dsp state" | grep -q "booted 1 held 0" || fail "QUON-02: DSP not running"
ask "reset" "->bsp reset (cold)" || fail "QUON-02: no board reset"
ctl "dsp state" | grep -q "booted 0 held 1" || fail "QUON-02: reset does not hold the DSP"

# ---- QUON-02B (35): its own CPU-board image and the dual-port RAM.
start_board 35
grep -qF "BoardInit failure" "$out" && fail "QUON-02B: bring-up failed"
grep -qF "Loading fpga file QUON_TOP.rbf" "$out" || fail "QUON-02B: CPU-board image not loaded"
grep -qF "retry no" "$out" && fail "QUON-02B: boot needed a retry"
ask "zel ld" "board 5 devices:" || fail "QUON-02B: zel ld does not list the board"
ask "ver" "Board Type   : QUON-02B," || fail "QUON-02B: ver does not name the board"
ask "mem map" "QuonDpr" || fail "QUON-02B: dual-port RAM not in the memory-map list"
answer | grep -q "^QuonDpr *0xe0004000 " || fail "QUON-02B: dual-port RAM listed at the wrong address"
want="W32:0xe0000060=0x0 W32:0xe0000064=0x10001 W32:0xe0000040=0x10000 W16:0xe0000048=0x2 \
W32:0xe0000058=0x0 W16:0xe0000058=0x0 W32:0xe000005c=0x4000400 \
${boot_pulses}W32:0xe000004c=0x710071 W32:0xe0000048=0x20031 W16:0xe0000048=0x0 "
writes_start_with "$want" || fail "QUON-02B: bring-up writes: $(writes)"
ctl "hvdpr state" | grep -q "^ok running 1 " || fail "QUON-02B: DSP program not running"
ask "reset" "->bsp reset (cold)" || fail "QUON-02B: no board reset"
ctl "dsp state" | grep -q "booted 0 held 1" || fail "QUON-02B: reset does not hold the DSP"

# ---- A DSP that never boots: five attempts, reported; the start-up goes
# on and the shell works.
for t in 32 35; do
  start_board "$t" ZEL_SIM_FAULT=dsp
  [ "$(grep -oF " - loading dsp image" "$out" | wc -l)" = 5 ] || fail "board $t without DSP: not five boot attempts"
  [ "$(grep -c "^ retry no [1-4]:" "$out")" = 4 ] || fail "board $t without DSP: not four retries between them"
  grep -qF "Failed to download image. Unable to boot DSP" "$out" || fail "board $t without DSP: not reported"
  grep -qF "BoardInit failure" "$out" || fail "board $t without DSP: start-up not told"
  ctl "dsp state" | grep -q "held 1" || fail "board $t without DSP: DSP not held in reset"
  ask "ver" "MirtBsp" || fail "board $t without DSP: shell not usable"
done

kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: the high-voltage controller boards come up on the simulated board"
exit 0
