#!/bin/sh
# The command line of tools/qalclient.py against a running node, as an
# engineer at a PC uses it: "list" shows every device, also when the node
# cuts its device list over several replies (80 configured devices with
# long names); "signals" shows a device's signals and parameters with
# units; "write" and "read" go by name and by number; a device that does
# not exist gives the error reply's code and exit code 1, no server exit
# code 1 with "no answer", a bad command line exit code 2.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work qaltool
tool="$(cd "$(dirname "$0")/../../tools" && pwd)/qalclient.py"

{
  echo "ZEL:CFG_2.0::"
  echo "VARIABLEDEVICE:"
  i=1
  while [ "$i" -le 80 ]; do
    printf -- '-name "VariableDeviceWithALongNameNumber%03d" -unit 81\n' "$i"
    i=$((i + 1))
  done
  echo "CFG_END"
} >"$work/many.cfg"
printf 'cfg load many.cfg\nstartqalserver\n' >"$work/autoexec.bat"

# A port of its own: other integration scripts may run beside it.
port=12994
start_node "$mirt" mirt ZEL_QAL_PORT=$port
ask "zel ld" "totally:" || fail "zel ld"
total=$(answer | sed -n 's/^totally: *\([0-9]*\).*/\1/p')
[ "${total:-0}" -gt 80 ] || fail "the node has $total devices, not the 80 configured and its own"

# Each call is bounded as a whole: a client that never returns is a failure
# with its output, not a hung script.
q() { timeout 60 python3 "$tool" --port "$port" --timeout 3 "$@" >"$work/q.out" 2>"$work/q.err"; }
# The server may need a moment after the start-up file.
n=0
until q list; do
  n=$((n + 1))
  [ "$n" -le 20 ] || { cat "$work/q.out" "$work/q.err"; fail "list: no answer"; }
  sleep 0.5
done
grep -qx "$total devices" "$work/q.out" || { cat "$work/q.out"; fail "list does not show all $total devices"; }
[ "$(grep -c '^VariableDeviceWithALongNameNumber' "$work/q.out")" = 80 ] ||
  { cat "$work/q.out"; fail "list does not show each configured device once"; }
grep -q "^SimStat  *fixed status 0x" "$work/q.out" || { cat "$work/q.out"; fail "list: SimStat not fixed"; }

q signals VariableDeviceWithALongNameNumber042 || { cat "$work/q.err"; fail "signals"; }
grep -q "^signal  *[0-9]*) SetPoint  *: 0 volt" "$work/q.out" || { cat "$work/q.out"; fail "signals: no SetPoint in volt"; }

q write VariableDeviceWithALongNameNumber042 setpoint 2.5 && grep -qx ok "$work/q.out" || fail "write by name"
q read VariableDeviceWithALongNameNumber042 SetPoint && grep -qx 2.5 "$work/q.out" ||
  { cat "$work/q.out" "$work/q.err"; fail "read by name after the write"; }
q write SimStat Lamp 1 && q read SimStat Lamp && grep -qx 1 "$work/q.out" || fail "Lamp not on"
ask "zel SimStat ws" "Lamp" || fail "zel SimStat ws"
lamp=$(answer | sed -n 's/^ *\([0-9]*\)) Lamp .*/\1/p' | head -1)
[ -n "$lamp" ] || fail "no number of Lamp"
q write SimStat "$lamp" 0 && q read SimStat "$lamp" && grep -qx 0 "$work/q.out" || fail "write and read by number"

q read NoSuchDevice Value
rc=$?
[ "$rc" = 1 ] && grep -q "^error 5: " "$work/q.err" || { cat "$work/q.err"; fail "unknown device: exit $rc"; }
q --port 1 --timeout 0.5 list
rc=$?
[ "$rc" = 1 ] && grep -q "no answer" "$work/q.err" || { cat "$work/q.err"; fail "no server: exit $rc"; }
for bad in "read SimStat" "write SimStat Lamp one" "read SimStat 300" "frobnicate"; do
  # shellcheck disable=SC2086
  q $bad
  rc=$?
  [ "$rc" = 2 ] || { cat "$work/q.err"; fail "'$bad': exit $rc, not 2"; }
done
echo "PASS: tools/qalclient.py lists $total devices over several replies, shows, reads and writes signals and reports errors"
exit 0
