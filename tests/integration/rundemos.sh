#!/bin/sh
# The demo that ./run.sh gives a board type (demo/board<N>/ when there is
# one, else demo/) fits that board: its start-up file loads the demo
# configuration, the node starts with the limit alarm "AtomLimit" quiet (no
# event 3207, "Digout4" off), and a write of 9 V to the actuator "Atom2"
# raises the alarm, which switches "Digout4" on, as "The first five
# minutes" shows; the listing right after that write shows the 9 V. The
# connection passes the alarm's changes only (default demo): "Digout4"
# turned off and enabled again while the alarm holds stays off until the
# alarm clears and rises again. Every
# demo starts without a failing line in its start-up file (no "line too
# long", no result but "($0)"): each demo/board<N>/, the default demo/ of
# zelapp-mirt and demo/nalb/ of zelapp-nalb; its "ver" shows the host
# system's name whole.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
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

# The lines of the start-up file that failed, as the start shows them: a
# line refused whole ("line too long") or a result other than "($0)".
failed_lines() {
  sed -n '/Hit Ctrl-C to skip autoexec.bat/,/Init User Shell/p' "$out" |
    grep -E 'line too long|[(][$](-[0-9]+|[1-9][0-9]*)[)]'
}

# The operating system's name as the start-up file's "ver" shows it: the
# NAME of os-release, whole (inside its quotes, else its first word).
os_name=$(sed -n 's/^NAME="\([^"]*\)".*/\1/p; s/^NAME=\([^" ][^ ]*\).*/\1/p' /etc/os-release 2>/dev/null | head -n 1)
shows_os() {
  [ -z "$os_name" ] || grep -qF "** System (OS)  : $os_name version" "$out"
}

# Each case: the board type, the input or output the alarm watches (the
# event's argument).
cases='1 Anin2
19 Anout2
22 Anout2
25 Anout2'
# Every demo of a board type of its own is among them.
for d in "$top"/demo/board*/; do
  t=${d%/}
  t=${t##*/board}
  printf '%s\n' "$cases" | grep -q "^$t " || fail "demo/board$t/ is not tried here"
done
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
  ! failed_lines >/dev/null || fail "board $type: lines of $demo/autoexec.bat failed: $(failed_lines)"
  shows_os || fail "board $type: ver does not show '$os_name': $(grep -F 'System (OS)' "$out")"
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
  if [ "$type" = 1 ]; then
    ask "zel Digout4 ws Enable 0 0" "   3) SetPoint        : off " 30 || fail "disabling Digout4 does not turn it off"
    ask "zel Digout4 ws Enable 1 0" "   1) Enable          : true " 30 || fail "Digout4 not enabled again"
    sleep 0.5
    [ "$(shown Digout4 SetPoint)" = off ] || fail "Digout4 enabled again is on while the alarm did not change"
    ask "zel Atom2 ws SetPoint 0 0" "Atom2 signals:" 30 || fail "Atom2 refused 0 V"
    _i=0
    until [ "$(shown AtomLimit ValTooHi)" = off ]; do
      _i=$((_i + 1))
      [ "$_i" -le 30 ] || fail "0 V on Atom2 does not clear AtomLimit"
    done
    ask "zel Atom2 ws SetPoint 9 0" "Atom2 signals:" 30 || fail "Atom2 refused 9 V again"
    _i=0
    until [ "$(shown AtomLimit ValTooHi)" = on ]; do
      _i=$((_i + 1))
      [ "$_i" -le 30 ] || fail "9 V on Atom2 does not raise AtomLimit again"
    done
    [ "$(shown Digout4 SetPoint)" = on ] || fail "the alarm's next rise does not switch Digout4 on"
  fi
  ask "zel elog" "\$0" || fail "board $type: no event log"
  answer | grep -qF "code=3207, arg1=$watched" || fail "board $type: no event 3207 for $watched: $(answer)"
done <<EOF
$cases
EOF

# zelapp-nalb's demo (./run.sh --nalb): its start-up file loads its
# configuration without a failing line.
kill_program
rm -f "$work/autoexec.bat" "$work/zel.cfg"
cp "$top"/demo/nalb/* "$work/"
start_node "$nalb" nalb ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport
grep -qF "loading config file 'zel.cfg' -> created" "$out" ||
  fail "nalb: the start-up file did not load demo/nalb/zel.cfg: $(grep -F zel.cfg "$out")"
! failed_lines >/dev/null || fail "nalb: lines of demo/nalb/autoexec.bat failed: $(failed_lines)"
shows_os || fail "nalb: ver does not show '$os_name': $(grep -F 'System (OS)' "$out")"
echo "PASS: the demos of $n board types and of zelapp-nalb start without a failing line; the limit alarm is quiet and rises at 9 V"
exit 0
