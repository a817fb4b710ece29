#!/bin/sh
# Brakes and PTCs of the TIRV-01 board in the running program, seen in the
# simulated board's register log: "ReleaseAll" releases the main axes 4 and
# 5 first and the rest after "MainAxisDly"; a release without brake power
# engages every brake after six checks, posts event 7095 and drops
# TIRV_SW_OK; a tripped motor PTC posts event 7090; "quit" drives the
# outputs off in their order (brake and module outputs, analog outputs,
# then the analog module's four channels).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work brakes

start_node "$mirt" mirt ZEL_SIM_BOARD_TYPE=25 ZEL_SIM_MACID=5 \
  ZEL_SIM_REGLOG="$work/reg.log" ZEL_SIM_BOARD_CTL="$work/ctl"
wait_for "$out" "JELD Functions Init" 20 alive || fail "no JELD functions"
grep -qF "BoardInit failure" "$out" && fail "bring-up failed"
out1=0xE0004010   # PortTirvOut1: brakes 1..7, TIRV_SW_OK, user outputs

# Release all: axes 4 and 5 at once (0x18 with TIRV_SW_OK 0x80), all seven
# after the main-axis delay (default 150 ms).
send "zel SafBrake ws ReleaseAll 1"
wait_reg_write $out1 0xff || fail "brakes not all released"
reg_writes $out1 | tr '\n' ' ' | grep -q "0x98 0xff" || fail "main axes not released first: $(reg_writes $out1 | tr '\n' ' ')"

# Brake power gone while released: all engaged, event 7095 (robot 1),
# TIRV_SW_OK dropped.
board_ctl "poke 0xE0004002 2 0xEA06"
poll "zel elog" "code=7095" || fail "no brake power event"
# The event may show before the supervision's write of the word has landed;
# "TIRV_SW_OK" comes back by itself ten checks (640 ms) later, so the word
# must have been 0 after the release, not still be 0 now.
off_after_release() { reg_writes $out1 | awk '$0 == "0xff" { off = 0 } $0 == "0x0" { off = 1 } END { exit !off }'; }
n=0
until off_after_release; do
  n=$((n + 1)); [ $n -le 100 ] || fail "brakes and TIRV_SW_OK not off: $(reg_writes $out1 | tr '\n' ' ')"; sleep 0.1
done
board_ctl "poke 0xE0004002 2 0xEB06"

# Motor 1's PTC trips: event 7090 for motor 1 of robot 1.
board_ctl "poke 0xE0004000 2 0x00FE"
poll "zel elog" "code=7090, arg1=1, arg2=1" || fail "no PTC event"

# Quit: the outputs-off sequence in its order.
: >"$work/reg.log"
send "quit"
n=0
while kill -0 "$pid" 2>/dev/null; do
  n=$((n + 1)); [ $n -le 100 ] || fail "quit did not end the program"; sleep 0.1
done
pid=""
# Word 8 (brakes, refreshed by the brake supervision) is checked apart.
got=$(awk '$2 != "0xe0004010" {print $2 "=" $3}' "$work/reg.log" | tr '\n' ' ')
want="0xe0004016=0x0 0xe0004018=0x0 0xe000401a=0x0 0xe0100400=0x0 0xe0100402=0x0 0xe0100404=0x0 0xe0100406=0x0 0xe000401c=0x0 0xe000401c=0x1000 0xe000401c=0x8000 0xe000401c=0x1000 0xe000401c=0x4000 0xe000401c=0x1000 0xe000401c=0xc000 0xe000401c=0x1000"
case "$got" in
  "$want"*) ;;
  *) fail "outputs-off sequence: $got" ;;
esac
# Word 8 went off before the module outputs and stayed off.
first=$(awk '$2 == "0xe0004010" && $3 == "0x0" {print NR; exit}' "$work/reg.log")
plen=$(awk '$2 == "0xe0004016" {print NR; exit}' "$work/reg.log")
[ -n "$first" ] && [ "$first" -lt "$plen" ] || fail "brake outputs not off first"
reg_writes $out1 | tail -n 1 | grep -qx 0x0 || fail "brake outputs written again after quit"
echo "PASS: brakes, PTCs and outputs off on the TIRV-01 board"
exit 0
