#!/bin/sh
# Timed writes typed on one node for another node's device land at their
# time, whatever the delay. Two nodes over QAL/UDP on loopback: node B
# (127.0.0.2) has the variables Cab1..Cab10; node A (127.0.0.1) has a
# sensor on each through its proxy "lan1/127.0.0.2/Cab<n>" and its
# millisecond clock starts 25 s before its wrap. A client runs on A the
# shell line "zel lan1/127.0.0.2/Cab<n> ws SetPoint <v> <delay>" (QAL
# 257/3) for each delay of the table and watches Cab<n>'s set point on B:
#   - first with both clocks not synchronised (as started), then with both
#     following the operating-system clock ("rtc syncFromOs 1");
#   - every write is answered $0; a delay of 0 or less lands at once; every
#     other one lands at its time, never early, also one beyond the compact
#     stamp's reach (16.4 s); the first writes wait across the wrap of A's
#     clock;
#     2147483647 does not land within the phase;
#   - while a write waits on A (16500 ms), a write due now takes its place
#     and lands at its time (event 3200 on A), as on the device itself;
#   - Enable, which B applies at once whatever its time, never waits on A:
#     "ws Enable 0 15000" reaches Cab1 at once; "ws SetPoint 7 8000",
#     "ws Enable 0", "ws Enable 1 0" leave the set point dropped (event
#     3202 on A), not landed.
# Each write prints a row "<clocks> <delay> <answer> <landed after s>".
# With REMOTETIMED_FULL=1 the table also has 60000 ms.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work remotetimed
mkdir "$work/a" "$work/b"
port=13500
mport=13491

{
  echo "ZEL:CFG_2.0::"
  for n in 1 2 3 4 5 6 7 8 9 10; do
    echo "VARIABLEDEVICE:"
    echo "-name \"Cab$n\" -unit 81"
  done
  echo "CFG_END"
} >"$work/b/b.cfg"
printf 'log o\ncfg load b.cfg\nstartqalserver\n' >"$work/b/autoexec.bat"
{
  echo "ZEL:CFG_2.0::"
  for n in 1 2 3 4 5 6 7 8 9 10; do
    echo "SENSOR:"
    echo "-name \"RemoteB$n\" -use_input \"lan1/127.0.0.2/Cab$n\""
  done
  echo "CFG_END"
} >"$work/a/a.cfg"
# Node A loads its configuration once its server connection to B is up.
printf 'log o\nstartqalserver\ncfg load a.cfg\n' >"$work/a/autoexec.bat"

start_in b ZEL_QAL_BIND=127.0.0.2
node b
wait_for "$out" "qal-svr (lan1:127.0.0.2) : online" 60 alive || fail "b: server not online"
start_in a ZEL_QAL_BIND=127.0.0.1 ZEL_SIM_CLOCK_MS=$((4294967295 - 24999))
node a
wait_for "$out" " -> created 10 item(s)" 60 alive || fail "a: configuration not loaded"

cat >"$work/client.py" <<'PY'
import os, re, sys, time
from qalclient import Client, cstr, expect, tagged, tagged_number, text

port = int(sys.argv[1])
a = Client(port, source="127.0.0.1", timeout=20, host="127.0.0.1")
b = Client(port, source="127.0.0.1", timeout=20, host="127.0.0.2")
delays = [-2147483647, -5000, 0, 3000, 16000, 16500, 2147483647]
if os.environ.get("REMOTETIMED_FULL") == "1":
    delays.insert(-1, 60000)
longest = max(d for d in delays if d < 2147483647)

def shell(node, line):
    """Runs a shell line on the node (257/3): (output, result code). The
    node takes one line at a time and may still be finishing the previous
    one when its answer arrives (error 1): asked again."""
    for _ in range(50):
        msg = node.exchange([0xFF, 2, 3] + text(line))
        if msg[:2] != bytes([msg[0] | 0x80, 1]) or not msg[0] & 0x80:
            break
        time.sleep(0.02)
    expect(not msg[0] & 0x80, "257/3 '%s' refused: %s" % (line, msg.hex()))
    out, i = cstr(msg, 1)
    return out, tagged(msg, i)[0]

def setpoint(n):
    r = b.call([0, 3] + text("Cab%d" % n) + text("SetPoint"))
    expect(len(r) > 0, "Cab%d SetPoint without a value" % n)
    return tagged_number(r, 0)[0]

def clock_a():
    out, _ = shell(a, "zel tic 5")
    m = re.search(r"^(?:\d+>)?(\d+)\s*$", out, re.M)   # a late prompt may come first
    expect(m, "zel tic 5: %r" % out)
    return int(m.group(1))

def synchronised(node):
    return "Synchronized : true" in shell(node, "rtc v")[0]

def wrap_in():
    """s until A's clock wraps (negative: it wrapped already)."""
    ms = clock_a()
    return (2**32 - ms) / 1000.0 if ms > 2**31 else -ms / 1000.0

def phase(clocks, base):
    """Writes base + n to Cab<n> with the n-th delay, then base + 9.5 to
    Cab10 16500 ms ahead and base + 9.7 due now, and watches B."""
    wraps = wrap_in()
    if wraps > 14:
        # The writes that wait cross the wrap of A's clock.
        time.sleep(wraps - 14)
        wraps = 14
    rows = []
    watch = []
    for n, d in enumerate(delays, 1):
        v = base + n
        start = time.time()
        _, code = shell(a, "zel lan1/127.0.0.2/Cab%d ws SetPoint %g %d" % (n, v, d))
        watch.append([n, d, v, code, start, None])
    start = time.time()
    _, c1 = shell(a, "zel lan1/127.0.0.2/Cab10 ws SetPoint %g 16500" % (base + 9.5))
    _, c2 = shell(a, "zel lan1/127.0.0.2/Cab10 ws SetPoint %g 0" % (base + 9.7))
    watch.append([10, "16500+0", base + 9.7, max(c1, c2), start, None])
    early = []
    end = time.time() + longest / 1000.0 + 3.0
    rounds = 0
    while time.time() < end:
        rounds += 1
        for w in watch:
            if w[5] is not None:
                continue
            # Near its time a device is read every round, else every 5th:
            # a loaded node answers slowly.
            due = w[4] + (16.5 if w[0] == 10 else max(w[1], 0) / 1000.0)
            if abs(time.time() - due) > 0.5 and rounds % 5 != 0:
                continue
            v = setpoint(w[0])
            if abs(v - w[2]) < 1e-6:
                w[5] = time.time() - w[4]
            elif w[0] == 10 and abs(v - (base + 9.5)) < 1e-6 and not early:
                early.append("Cab10 showed the value that was overwritten")
        time.sleep(0.02)
    wrong = list(early)
    for n, d, v, code, start, landed in watch:
        shown = "not landed" if landed is None else "%.2f s" % landed
        print("%-15s %11s  $%d  %s" % (clocks, d, code, shown))
        want = 16.5 if n == 10 else max(d, 0) / 1000.0
        if code != 0:
            wrong.append("%s: answered $%d" % (d, code))
        elif d == 2147483647:
            if landed is not None:
                wrong.append("%s: landed after %.2f s" % (d, landed))
        elif landed is None:
            wrong.append("%s: not landed" % d)
        elif landed < want - 0.15 or landed > want + 1.5:
            wrong.append("%s: landed after %.2f s, not %.1f s" % (d, landed, want))
    print("figure: %s: A's clock wrapped %.1f s after the writes began" % (clocks, wraps)
          if 0 < wraps < longest / 1000.0 else
          "figure: %s: A's clock did not wrap while writes waited" % clocks)
    return ["%s: %s" % (clocks, w) for w in wrong]

seen = {}

def elog():
    """Counts the events A's elog shows (each listing shows what came
    since the one before)."""
    for code in re.findall(r"code=(\d+)", shell(a, "zel elog")[0]):
        seen[code] = seen.get(code, 0) + 1

def enabled():
    r = b.call([0, 3] + text("Cab1") + text("Enable"))
    expect(len(r) > 0, "Cab1 Enable without a value")
    return tagged_number(r, 0)[0] != 0

def enable_case(clocks, sequence):
    """Enable, which B applies at once whatever its time, goes at once from
    A: a disable 15000 ms ahead reaches Cab1 at once. With sequence: a set
    point 8000 ms ahead, a disable, an enable due now: the disable drops
    the set point (event 3202 on A) and the enable does not take the
    disable's place."""
    wrong = []
    shell(b, "zel Cab1 ws Enable 1 0")
    start = time.time()
    _, code = shell(a, "zel lan1/127.0.0.2/Cab1 ws Enable 0 15000")
    landed = None
    while landed is None and time.time() - start < 5.0:
        if not enabled():
            landed = time.time() - start
        time.sleep(0.02)
    print("%-15s %11s  $%d  %s" % (clocks, "Enable 0 15000",
          code, "not landed" if landed is None else "%.2f s" % landed))
    if code != 0 or landed is None or landed > 2.0:
        wrong.append("Enable 0 15000: $%d, %s" % (code, "not landed within 5 s"
                     if landed is None else "landed after %.2f s" % landed))
    shell(b, "zel Cab1 ws Enable 1 0")
    if not sequence:
        return wrong
    shell(b, "zel Cab1 ws SetPoint 0.5 0")
    codes = [shell(a, "zel lan1/127.0.0.2/Cab1 " + line)[1]
             for line in ("ws SetPoint 7 8000", "ws Enable 0", "ws Enable 1 0")]
    end = time.time() + 9.0
    seven = False
    while time.time() < end and not seven:
        seven = abs(setpoint(1) - 7.0) < 1e-6
        time.sleep(0.2)
    elog()
    events = seen.get("3202", 0)
    print("%-15s %11s  %s  set point 7 %s, %d event(s) 3202 on A" % (clocks, "sequence",
          " ".join("$%d" % c for c in codes), "landed" if seven else "dropped", events))
    if any(codes) or seven or events < 1:
        wrong.append("SetPoint 7 8000, Enable 0, Enable 1 0: %s, set point 7 %s, %d event(s) 3202"
                     % (codes, "landed" if seven else "dropped", events))
    return wrong

expect(not synchronised(a) and not synchronised(b), "a clock is synchronised at start")
wrong = phase("unsynchronised", 0.0)
wrong += ["unsynchronised: %s" % w for w in enable_case("unsynchronised", True)]
for node in (a, b):
    shell(node, "rtc syncFromOs 1")
deadline = time.time() + 30
while not (synchronised(a) and synchronised(b)):
    expect(time.time() < deadline, "clocks not synchronised")
    time.sleep(0.5)
wrong += phase("synchronised", 0.1)
wrong += ["synchronised: %s" % w for w in enable_case("synchronised", False)]
elog()
if seen.get("3200", 0) < 2:
    wrong.append("no event 3200 on A for each write that took a waiting one's place")
expect(not wrong, "; ".join(wrong))
print("client done")
PY

run_client "$port"
cat "$work/client.out"
echo "PASS: remote timed writes land at their time"
exit 0
