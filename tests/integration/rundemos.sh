#!/bin/sh
# The demo that ./run.sh gives a board type (demo/board<N>/ when there is
# one, else demo/) fits that board: its start-up file loads the demo
# configuration, the node starts with the limit alarm "AtomLimit" quiet (no
# event 3207, "Digout4" off), and a write of 9 V to the actuator "Atom2"
# raises the alarm, which switches "Digout4" on, as "The first five
# minutes" shows; the listing right after that write shows the 9 V.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work rundemos
top=$(cd "$(dirname "$0")/../.." && pwd)
port=13380
mport=13381

# The value a shell listing shows for signal line "$2" of "zel $1 ws".
shown() {
  _m=$(lines)
  send "zel $1 ws"
  wait_since "$_m" "$1 signals:" || return 1
  sleep 0.3
  since "$_m" | sed -n "/$2 *:/{s/.*: *//;s/ *\$//;p;q}"
}

# Each case: the board type, the input or output the alarm watches (the
# event's argument).
n=0
while read -r type watched; do
  [ -n "$type" ] || continue
  n=$((n + 1))
  kill_program
  demo=$top/demo
  [ -d "$top/demo/board$type" ] && demo=$top/demo/board$type
  # A data directory of its own: the demo's files, no calibrations.
  rm -rf "$work/calib" "$work/index"
  cp "$demo"/autoexec.bat "$demo"/zel.cfg "$work/"
  start_node "$mirt" "b$type" ZEL_SIM_BOARD_TYPE="$type" ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport
  grep -qF "loading config file 'zel.cfg' -> created" "$out" ||
    fail "board $type: the start-up file did not load $demo/zel.cfg: $(grep -F zel.cfg "$out")"
  # The start has settled: the alarm checks every few ms.
  sleep 1
  ask "zel elog" "\$0" || fail "board $type: no event log"
  answer | grep -F "code=3207" && fail "board $type: starts with the limit alarm raised ($(answer | grep -F 3207))"
  [ "$(shown AtomLimit ValTooHi)" = off ] || fail "board $type: AtomLimit ValTooHi is on at the start"
  [ "$(shown Digout4 SetPoint)" = off ] || fail "board $type: Digout4 is on at the start"
  # The alarm works: 9 V on Atom2 is too high. The listing right after the
  # write shows the set point written.
  ask "zel Atom2 ws SetPoint 9 0" "   3) SetPoint        : 9.00 volt " 30 ||
    { answer >&2; fail "board $type: Atom2 refused 9 V, or the listing right after shows another set point"; }
  _i=0
  until [ "$(shown AtomLimit ValTooHi)" = on ]; do
    _i=$((_i + 1))
    [ "$_i" -le 30 ] || fail "board $type: 9 V on Atom2 does not raise AtomLimit"
  done
  [ "$(shown Digout4 SetPoint)" = on ] || fail "board $type: the alarm does not switch Digout4 on"
  ask "zel elog" "\$0" || fail "board $type: no event log"
  answer | grep -qF "code=3207, arg1=$watched" || fail "board $type: no event 3207 for $watched: $(answer)"
done <<'EOF'
1 Anin2
19 Anout2
22 Anout2
25 Anout2
EOF
echo "PASS: the demos of $n board types start with the limit alarm quiet and raise it at 9 V"
exit 0
