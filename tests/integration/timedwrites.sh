#!/bin/sh
# Timed writes at the ends of their time ranges, on the demo node (the
# variable FlowTarget, whose set point the listing shows as it lands):
#   - shell and batch line ("zel FlowTarget ws SetPoint <v> <delay>"): every
#     delay from -2147483647 to 0 applies at once (-2147483648 is refused
#     and changes nothing), and a later write still lands; 1 ms lands at
#     once too; 2^30 and 2147483647 wait (nothing lands within 2 s), and a
#     later write due earlier takes the waiting one's place and keeps its
#     time (event 3200), as every write not after a waiting one does;
#   - a disable drops the waiting set point and says so (event 3202);
#   - QAL 0/1 with a time word: a stamp in the past applies at once, one
#     ahead waits for its time; without a word or with the zero word at once.
# Each case prints a row "path delay answer landed".
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work timedwrites
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
port=12714
mport=12703

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_BIND=127.0.0.1

# Runs shell line $1 and waits for its result; $said holds its output and
# $code its result code.
_ran=0
run() {
  _ran=$((_ran + 1))
  _m=$(lines)
  send "$1"
  send "end-$_ran"
  _w=0
  until since "$_m" | grep -qF "Unknown command: 'end-$_ran'"; do
    _w=$((_w + 1))
    [ "$_w" -le 500 ] && kill -0 "$pid" 2>/dev/null || fail "no answer to '$1'"
    sleep 0.04
  done
  said=$(since "$_m" | sed "/Unknown command: 'end-$_ran'/,\$d")
  code=$(printf '%s\n' "$said" | sed -n 's/^\$\([0-9]*\)$/\1/p' | tail -1)
}
# FlowTarget's set point as the last listing in $said shows it.
shown() { printf '%s\n' "$said" | sed -n '/3) SetPoint *:/{s/.*: *//;s/ volt *$//;h};${x;p}'; }
# FlowTarget's set point as its listing shows it now.
setpoint() {
  run "zel FlowTarget ws"
  shown
}
# FlowTarget's set point once it shows $1, or as it shows after about 3 s:
# a write due now lands at the regulator's next cycle, which a loaded host
# may hold back past any one fixed pause.
becomes() {
  _b=0
  _v=$(setpoint)
  while [ "$_v" != "$1" ] && [ "$_b" -lt 30 ]; do
    sleep 0.1
    _b=$((_b + 1))
    _v=$(setpoint)
  done
  printf '%s\n' "$_v"
}
# Puts FlowTarget at 3.00 (at once; the listing after a write due now shows
# the value it put on).
rest() {
  run "zel FlowTarget ws SetPoint 3 0"
  [ "$code" = 0 ] && [ "$(shown)" = "3.00" ] || fail "FlowTarget not back at 3.00: $said"
}
# Runs the write of 5 with delay $2 on path $1 (shell: typed; batch: a line
# of a batch file run by call); sets $code to its result code.
write5() {
  if [ "$1" = shell ]; then
    run "zel FlowTarget ws SetPoint 5 $2"
  else
    printf 'zel FlowTarget ws SetPoint 5 %s\n' "$2" >"$work/w.bat"
    run "call w.bat"
    code=$(printf '%s\n' "$said" | sed -n 's/^(\$\([0-9]*\))$/\1/p' | tail -1)
    [ -n "$code" ] || fail "batch line without a result: $said"
  fi
}

# ---- a disable with nothing waiting posts nothing
rest
run "zel elog"
run "zel FlowTarget ws Enable 0 0"
run "zel FlowTarget ws Enable 1 0"
run "zel elog"
printf '%s\n' "$said" | grep -q "code=3202" && fail "a disable with nothing waiting posted 3202: $said"

events=1
for path in shell batch; do
  # ---- no later than now: at once, and the next write lands too (a batch
  # line runs the same command: the ends of the range there)
  delays="-2147483647 -2147483646 -1073741824 -1 0 1"
  [ "$path" = batch ] && delays="-2147483647 0"
  for d in $delays; do
    rest
    write5 "$path" "$d"
    [ "$code" = 0 ] || fail "$path delay $d answered \$$code: $said"
    got=$(setpoint)
    [ "$d" = 1 ] && got=$(becomes 5.00)
    [ "$got" = "5.00" ] || fail "$path delay $d: FlowTarget at '$got', not 5.00 at once"
    run "zel FlowTarget ws SetPoint 6 0"
    [ "$(shown)" = "6.00" ] || fail "$path: after delay $d a later write did not land"
    echo "row $path $d \$0 at-once"
  done

  # ---- out of range: refused, nothing changes
  rest
  write5 "$path" -2147483648
  [ "$code" != 0 ] || fail "$path delay -2147483648 not refused: $said"
  [ "$(setpoint)" = "3.00" ] || fail "$path refused delay -2147483648 changed FlowTarget"
  echo "row $path -2147483648 \$$code refused"

  # ---- far ahead: waits; a later write due earlier takes its place
  far="1073741824 2147483647"
  [ "$path" = batch ] && far=2147483647
  for d in $far; do
    rest
    run "zel elog"
    write5 "$path" "$d"
    [ "$code" = 0 ] || fail "$path delay $d answered \$$code: $said"
    sleep 0.5
    [ "$(setpoint)" = "3.00" ] || fail "$path delay $d landed early"
    run "zel FlowTarget ws SetPoint 6 0"
    [ "$code" = 0 ] || fail "$path: the write after delay $d answered \$$code"
    sleep 0.3
    [ "$(setpoint)" = "3.00" ] || fail "$path: the write due earlier than delay $d did not keep the waiting time"
    # The event log merges a repeat within 12 s: the events are looked
    # for the first time.
    if [ "$events" = 1 ]; then
      run "zel elog"
      printf '%s\n' "$said" | grep -q "code=3200.*FlowTarget" || fail "$path: no event 3200 for the overwrite: $said"
    fi
    # A disable drops the waiting set point (and posts 3202).
    run "zel FlowTarget ws Enable 0 0"
    run "zel FlowTarget ws Enable 1 0"
    [ "$(becomes 0.00)" = "0.00" ] || fail "$path: the set point waiting with delay $d was not dropped by the disable"
    if [ "$events" = 1 ]; then
      run "zel elog"
      printf '%s\n' "$said" | grep -q "code=3202.*FlowTarget" ||
        fail "$path: no event 3202 when the disable dropped the set point: $said"
      events=0
    fi
    echo "row $path $d \$0 pending(overwritten-by-earlier,dropped-by-disable)"
  done
done

# ---- the actuator Atom2 and its output Anout2 the same
run "zel Atom2 ws SetPoint 4 0"
poll "zel Anout2 ws" "   3) SetPoint        : 4.00 volt " 25 || fail "Anout2 did not take 4 V"
run "zel Atom2 ws SetPoint 6 -2147483647"
[ "$code" = 0 ] || fail "Atom2 delay -2147483647 answered \$$code: $said"
poll "zel Anout2 ws" "   3) SetPoint        : 6.00 volt " 10 || fail "Anout2 did not take 6 V at once"
run "zel Atom2 ws SetPoint 5 0"
poll "zel Anout2 ws" "   3) SetPoint        : 5.00 volt " 10 || fail "a later write to Atom2 did not land"
echo "row shell(Atom2) -2147483647 \$0 at-once"

# ---- QAL 0/1 with and without a time word
rest
cat >"$work/client.py" <<'PY'
import sys, time
from qalclient import Client, expect, tagged_number, tagged_real, text

client = Client(int(sys.argv[1]), timeout=5)

def read():
    r = client.call([0, 0] + text("FlowTarget") + [3])
    return tagged_number(r, 0)[0]

def write(value, word=None):
    body = [0, 1] + text("FlowTarget") + [3] + tagged_real(value)
    if word is not None:
        body += [word >> 8, word & 0xFF]
    client.call(body)

def stamp(delay_ms):
    # The node's real-time clock in 0.5 ms units, bit 0 set: valid.
    return ((time.time_ns() // 500000 + 2 * delay_ms) | 1) & 0xFFFF

def settles(value, seconds=3.0):
    end = time.time() + seconds
    while True:
        v = read()
        if abs(v - value) < 1e-6 or time.time() > end:
            return v
        time.sleep(0.02)

def rest():
    write(3.0)
    v = settles(3.0)
    expect(abs(v - 3.0) < 1e-6, "FlowTarget at %r, not back at 3" % v)

# A stamp reaches 16384 ms either side of the node's clock: -15800 lies
# near that end and still keeps over half a second for the way to the node
# on a loaded host (one 84 ms late would read as 16 s ahead).
cases = [("none", None), ("zero-word", 0)] + [(str(d), d) for d in (-15800, -15000, -1, 0, 1)]
for name, d in cases:
    rest()
    word = d if name in ("none", "zero-word") else stamp(d)
    write(5.0, word)
    # At once: within a few seconds, far short of the 15 s a stamp read
    # as ahead would wait.
    v = settles(5.0, 3.0)
    expect(abs(v - 5.0) < 1e-6, "QAL time %s: FlowTarget at %r, not 5 at once" % (name, v))
    print("row qal %s ok at-once" % name)
for d in (1500, 16000):
    rest()
    write(5.0, stamp(d))
    time.sleep(0.5)
    expect(abs(read() - 3.0) < 1e-6, "QAL time +%d landed early" % d)
    if d == 1500:
        v = settles(5.0, 2.5)
        expect(abs(v - 5.0) < 1e-6, "QAL time +1500 did not land at its time")
        print("row qal %d ok at-its-time" % d)
    else:
        print("row qal %d ok pending" % d)
print("client done")
PY
run_client "$port"
grep "^row" "$work/client.out"
echo "PASS: timed writes apply at once for every delay not ahead, wait for far times, and a disable says what it drops"
exit 0
