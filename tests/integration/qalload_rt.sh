#!/bin/sh
# The QAL server under a request flood, with the program's real-time
# priorities on one CPU (where the machine allows them): zelapp-mirt runs
# on one CPU (ZEL_IT_CPU, default 0) with a small CPU share for the
# server's threads (ZEL_QAL_CPU_SHARE=2), a Python client floods it with
# requests for 3 s, and then:
# - what the server shed is counted ("ipwd": refused requests or dropped
#   datagrams; not as pools of command 255, seen with "qal 0 free") and was
#   logged once when shedding started;
# - the regulator lost no cycle meanwhile ("zel task");
# - the server still answers a request;
# - the telnet server's thread and a telnet session run without a
#   real-time priority, so that telnet work never takes the cycle's budget.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
command -v taskset >/dev/null || { echo "SKIP: no taskset"; exit 0; }

make_work qalload_rt
unset ZEL_NO_RT
cpu=${ZEL_IT_CPU:-0}
rt=0
chrt -f 1 true 2>/dev/null && rt=1
# Ports of its own: other integration scripts may run beside it.
port=12391
tport=$((20000 + $$ % 20000))

cat >"$work/flood.py" <<'PY'
# Sends requests for the base manager's module list (255/0, run on the low
# worker) from 8 sockets as fast as it can for the given seconds, reading
# no replies; then one request that must be answered.
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
server = ("127.0.0.1", port)
socks = []
for _ in range(8):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    socks.append(s)
sent = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for s in socks:
        sent += 1
        try:
            s.sendto(bytes([1 + sent % 31, 0xFF, 0, 0, (sent >> 8) & 0xFF, sent & 0xFF]), server)
        except BlockingIOError:
            pass
print("flood sent %d" % sent)
time.sleep(1.5)   # the server's queue drains
c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
c.settimeout(2)
for attempt in range(5):
    c.sendto(bytes([1, 0xFF, 2, 1, 0, attempt]), server)
    try:
        while True:
            data, _ = c.recvfrom(4096)
            if len(data) > 2 and data[0] == 1:
                print("answered after the flood")
                sys.exit(0)
    except TimeoutError:
        continue
print("no reply after the flood")
sys.exit(1)
PY

cat >"$work/policy.py" <<'PY'
# Prints "<thread name> <policy>" for each thread of process argv[1] whose
# name is one of the others (0 SCHED_OTHER, 1 SCHED_FIFO).
import glob, sys
names = set(sys.argv[2:])
for stat in glob.glob("/proc/%s/task/*/stat" % sys.argv[1]):
    try:
        text = open(stat).read()
    except OSError:
        continue
    name = text[text.index("(") + 1:text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    if name in names:
        print(name, fields[38])
PY

start_program mirt env ZEL_TELNET_PORT=$tport ZEL_QAL_PORT=$port ZEL_QAL_CPU_SHARE=2 \
  ZEL_SIM_RECORD="$work/mirt.rec" taskset -c "$cpu" "$mirt"
out="$work/mirt.out"
wait_for "$out" "Init User Shell" 30 alive || fail "no console shell"
send "log o"
send "startqalserver"
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"

# A telnet session, so that its thread exists.
python3 - "$tport" >"$work/telnet.out" 2>&1 <<'PY' &
import socket, sys, time
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
        break
    except OSError:
        time.sleep(0.1)
s.sendall(b"help\n")
time.sleep(60)
PY
tclient=$!
cleanup_more() { kill "$tclient" 2>/dev/null; }

# One flood, with the task statistics cleared before it.
flood_once() {
  _m=$(lines)
  send "zel task clear"
  wait_since "$_m" "statistics cleared" || fail "zel task clear"
  taskset -c "$cpu" python3 "$work/flood.py" "$port" 3 >"$work/flood.out" 2>&1 ||
    { cat "$work/flood.out" >&2; fail "server did not answer after the flood"; }
  cat "$work/flood.out"
}
# The regulator's cycles lost since the statistics were cleared, in $lost.
regulator_lost() {
  _m=$(lines)
  send "zel task"
  wait_since "$_m" "- loops missed" || fail "no task statistics"
  sleep 0.5
  lost=$(sed -n '/^Zel Regulator:/,/loops missed/s/^- loops missed *: *\([0-9]*\).*/\1/p' "$out" | tail -1)
  [ -n "$lost" ] || fail "no regulator statistics"
}

sleep 1
flood_once

send "ipwd"
wait_for "$out" " jobs queued" 10 alive || fail "no load shedding counts in ipwd"
refused=$(sed -n 's/^ requests refused  : \([0-9]*\).*/\1/p' "$out" | tail -1)
dropped=$(sed -n 's/^ datagrams dropped : \([0-9]*\).*/\1/p' "$out" | tail -1)
echo "shed: $refused requests refused, $dropped datagrams dropped"
[ $((refused + dropped)) -gt 0 ] || fail "nothing shed under the flood"
grep -q "load shedding started" "$out" "$work/mirt.err" || fail "shedding not logged"
# The pools of command 255 are pools: the counts are not listed there.
send "qal 0 free"
wait_for "$out" "qal:data-buf - size:" 10 alive || fail "no pools of 255"
grep -q "qal/load:" "$out" && fail "shedding counts listed as pools of 255"

regulator_lost
echo "regulator cycles lost during the flood: $lost (real-time: $rt)"
# One late cycle is the host's own (a bare 16 ms loop on a busy test machine
# misses as many, see bench_rtload); a flood that took the CPU from the
# regulator costs it a cycle or two every second, in every flood. A busy
# host (the other tests of a parallel run) takes a burst of cycles now and
# then: a flood that lost more is run once more, and the second one judges.
# Under ThreadSanitizer the count is shown, not judged: its runtime's own
# locks lend no priority, so a thread the share has moved out of the
# real-time class can hold the regulator in the runtime, not in the program
# (the sanitizer build runs this script under the same priorities and
# judges it).
if [ "$rt" = 1 ] && [ -z "${TSAN_OPTIONS:-}" ] && [ "$lost" -gt 1 ]; then
  echo "once more: the host may have taken them"
  flood_once
  regulator_lost
  echo "regulator cycles lost during the second flood: $lost"
  [ "$lost" -le 1 ] || fail "the regulator lost $lost cycles under the flood, in two floods"
fi

python3 "$work/policy.py" "$pid" AdmCmdDaemon AdmCmdServer "qal/ip task" "Zel Regulator" >"$work/policy.out"
cat "$work/policy.out"
grep -q "^AdmCmdDaemon 0$" "$work/policy.out" || fail "telnet server thread not under SCHED_OTHER"
grep -q "^AdmCmdServer 0$" "$work/policy.out" || fail "telnet session not under SCHED_OTHER"
if [ "$rt" = 1 ]; then
  grep -q "^Zel Regulator 1$" "$work/policy.out" || fail "regulator not real-time"
  grep -q "^qal/ip task 1$" "$work/policy.out" || fail "ip task not real-time"
fi
echo "PASS: the QAL server sheds a flood within its share; the regulator keeps its cycles"
exit 0
