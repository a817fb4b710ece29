#!/bin/sh
# The high-voltage controller of the QUON-02 (32, telegrams) and QUON-02B
# (35, dual-port RAM) boards, made by a "QUIBCONTROLLER" entry, drives the
# simulated board's DSP in the running program:
#   - a cascade that is not connected fails the cascade test at start
#     (event 3204, CascadeFault); once the reading is right the test is run
#     again (every 502 cycles, about 8 s) and passes;
#   - a set point of 40 kV: the actual value follows it; the limits in force
#     come back from the DSP interpolated for 40 kV. Worked numbers for the
#     applicator type TamrisWater (class 0): OverVolt 3 kV at 30 kV, 6 kV at
#     90 kV -> 3 + 3 x 10 / 60 = 3.5 kV; UnderVolt 10 -> 20 kV: 11.7 kV;
#     CurLimit 400 -> 1000 uA: 500 uA, 499.9 after the Q15 truncation;
#   - the DSP's current-limit bit: event 3207 on "Current", ErrorNo 1 and the
#     halt reason of slot 17 (status bit 17) until the DSP reports its end;
#   - lost contact with the DSP: event 3203 on "DspCommErr" and the halt
#     reason (telegrams: Watchdog, slot 21, after five failed alive checks,
#     the DSP put into reset; RAM: DspCommErr, slot 25, ErrorNo 9).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work hvcontroller

cat >"$work/hv.cfg" <<'CFG'
ZEL:CFG_2.0::
QUIBCONTROLLER:
-name "Hv1" -type "TamrisWater"
CFG_END
CFG

# True when halt bit $1 of Hv1's status is set, as "zel Hv1 stat" tells it
# (the status word alone: no DSP telegram on the console's thread).
bit_set() {
  _from=$(lines)
  send "zel Hv1 stat"
  wait_since "$_from" "'Hv1' status bit allocation:" 20 || return 2
  sleep 0.1
  since "$_from" | grep -qE "^ *$1\) true |\*\* bit +$1 \*\*"
}
# Waits up to 10 s until halt bit $1 of Hv1's status is $2 (0 or 1).
halt_bit() {
  _n=0
  while :; do
    bit_set "$1"
    _r=$?
    [ "$_r" = 2 ] && return 1
    [ "$_r" = 0 ] && [ "$2" = 1 ] && return 0
    [ "$_r" = 1 ] && [ "$2" = 0 ] && return 0
    _n=$((_n + 1))
    [ "$_n" -le 50 ] || return 1
    sleep 0.2
  done
}

for t in 32 35; do
  kill_program
  rm -f "$work/ctl"
  start_node "$mirt" "hv$t" ZEL_SIM_BOARD_TYPE="$t" ZEL_SIM_MACID=5 ZEL_SIM_BOARD_CTL="$work/ctl"
  if [ "$t" = 32 ]; then
    board_ctl "hvdsp anin 1 1600"
  else
    board_ctl "hvdpr cascade 1600"
  fi
  ask "cfg load hv.cfg" "created 1 item(s)" 100 || fail "$t: controller not made"
  ask "zel ld" " -Hv1" || fail "$t: zel ld does not list the controller"
  poll "zel elog" "code=3204, arg1=Hv1/CascadeNotConn" 25 || fail "$t: open cascade not reported"
  halt_bit 24 1 || fail "$t: open cascade does not halt"
  ask "quon cas" "connnected cascade: not connected (1)" || fail "$t: quon cas"
  if [ "$t" = 32 ]; then
    # A trace file it cannot open: named with its bytes escaped, and why.
    ask "quon trace nodir/$(printf '\033')[2Jx" "failed to open" || fail "32: quon trace to a missing folder"
    answer | grep -qF 'failed to open nodir/\x1B[2Jx: No such file or directory' ||
      fail "32: quon trace: $(answer | cat -v)"
    board_ctl "hvdsp anin 1 352"
  else
    board_ctl "hvdpr cascade 350"
  fi
  _n=0
  until halt_bit 24 0; do
    _n=$((_n + 1))
    [ "$_n" -le 2 ] || fail "$t: cascade test not passed again"
  done

  send "zel Hv1 ws SetPoint 40 0"
  poll "zel Hv1 ws" "   7) Actual          : 40.0 kV " 100 0.3 || fail "$t: actual value does not follow the set point"
  ask "zel Hv1 ws" "  21) CurLimit        : 499.9 uA " 300 || fail "$t: current limit not interpolated"
  for lim in "  18) OverVoltLim     : 3.5 kV " "  19) UnderVoltLimit  : 11.7 kV "; do
    answer | grep -qF -- "$lim" || fail "$t: limit not interpolated: $lim"
  done

  if [ "$t" = 32 ]; then
    board_ctl "hvdsp status 4000 0"
  else
    board_ctl "hvdpr error 8000 0"
  fi
  poll "zel elog" "code=3207, arg1=Hv1/Current" || fail "$t: current-limit bit not reported"
  halt_bit 17 1 || fail "$t: current-limit bit does not halt"
  ask "zel Hv1 ws" "  17) ErrorNo         : 1 " 300 || fail "$t: ErrorNo of the current limit"
  if [ "$t" = 32 ]; then
    board_ctl "hvdsp status 0 0"
  else
    board_ctl "hvdpr error 0 0"
  fi
  halt_bit 17 0 || fail "$t: current-limit halt not cleared at its end"

  if [ "$t" = 32 ]; then
    board_ctl "hvdsp mode silent"
    wait_for "$out" "FATAL ERROR: putting DSP into reset due to aliveTelegram failed" 10 alive ||
      fail "32: lost contact not reported"
    halt_bit 21 1 || fail "32: lost contact does not halt on the Watchdog slot"
    ask "quon spi" "Comm status is:watchdog failed" 300 || fail "32: quon spi does not tell the lost contact"
  else
    board_ctl "hvdpr contact 0"
    halt_bit 25 1 || fail "35: lost contact does not halt on the DspCommErr slot"
    ask "zel Hv1 ws" "  17) ErrorNo         : 9 " 300 || fail "35: ErrorNo of the lost contact"
  fi
  poll "zel elog" "code=3203, arg1=Hv1/DspCommErr" || fail "$t: lost contact not in the event log"
  kill -0 "$pid" 2>/dev/null || fail "$t: program ended"
done

echo "PASS: the high-voltage controller drives both high-voltage boards"
exit 0
