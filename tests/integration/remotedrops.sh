#!/bin/sh
# A timed write that waits on the node that sent it obeys the rule of the
# device's own node. Two nodes over QAL/UDP on loopback: node B
# (127.0.0.2) has, per case, a variable device and an applicator (needle
# and fluid on variables), and the position servos SimServo1/2; node A
# (127.0.0.1) reaches them through proxies ("lan1/127.0.0.2/<dev>"). Each
# case writes a value with a delay (3 s, 14 s; 60 s too with
# REMOTEDROPS_FULL=1), on B's shell ("B alone") or on A's shell ("through
# A"), then 1 s later disables the device and 0.5 s later enables it again:
#   shell   "zel <dev> ws Enable 0 0" on B's shell
#   qal     a QAL client of B writes Enable (0/4)
#   conn    a QAL client of B writes the variable that B's connection
#           hands to the device's Enable
#   proxy   "zel lan1/127.0.0.2/<dev> ws Enable 0 0" on A's shell
# The variable's set point and the applicator's fluid never land (on A
# event 3202 names each proxy whose write waited on A and was dropped); a
# position servo keeps its set points on a disable, so they land at their
# time. Cases run side by side, with both clocks not synchronised, then
# with both following the operating-system clock. Then B is restarted
# (killed and started again) while writes wait for it: on A (30 s), and
# sent ahead to B (24 s; 76 s and 70 s with 60 s cases); neither lands,
# and A says each with event 3201 and a log line; a write typed on B is
# lost with B. While that runs out, the servos on B alone (3 s, disabled
# by B's shell and by a QAL client) keep their set points. Last, A quits
# while a write waits on it: its output says the write is lost. Each case
# prints a row
# "<clocks> <where> <class> <sequence> <delay> <landed after s | never>".
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work remotedrops
mkdir "$work/a" "$work/b"
port=13570
mport=13571
delays="3 14"
[ "${REMOTEDROPS_FULL:-0}" = 1 ] && delays="3 14 60"

# Case names: <where><clocks><sequence><delay>, where b (B alone) or a
# (through A), clocks u or s ("-" for B alone), sequence h (shell), q
# (qal), c (conn), p (proxy).
cases=""
for d in $delays; do
  for s in h q c; do cases="$cases b-$s$d"; done
  for k in u s; do
    for s in h q c p; do cases="$cases a$k$s$d"; done
  done
done
cases="$cases Ra Rs Rb End"
{
  echo "ZEL:CFG_2.0::"
  echo "VARIABLEDEVICE:"
  for c in $cases; do
    echo "-name \"V$c\" -unit 81"
    echo "-name \"P${c}n\" -unit 84"
    echo "-name \"P${c}f\" -unit 81"
    echo "-name \"W$c\" -unit 84"
    echo "-name \"X$c\" -unit 84"
  done
  for c in $cases; do
    echo "APPLICATOR:"
    echo "-name \"P$c\" -use_needle \"P${c}n\" -use_fluid \"P${c}f\""
  done
  echo "CONNECTION:"
  for c in $cases; do
    echo "-from \"W$c:SetPoint\" -to \"V$c:Enable\""
    echo "-from \"X$c:SetPoint\" -to \"P$c:Enable\""
  done
  echo "CFG_END"
} >"$work/b/b.cfg"
printf 'log o\ncfg load b.cfg\nstartqalserver\n' >"$work/b/autoexec.bat"
# Node A's configuration makes the proxies (a client's shell line may not
# make one through the port it came in on).
proxies=$(for c in $cases SimServo1 SimServo2; do
  case $c in
    b-*|Rb) ;;
    SimServo*) echo "$c" ;;
    *) echo "V$c P$c" ;;
  esac
done)
n=0
{
  echo "ZEL:CFG_2.0::"
  echo "SENSOR:"
  for d in $proxies; do
    n=$((n + 1))
    echo "-name \"See$d\" -use_input \"lan1/127.0.0.2/$d\""
  done
  echo "CFG_END"
} >"$work/a/a.cfg"
printf 'log o\nstartqalserver\ncfg load a.cfg\n' >"$work/a/autoexec.bat"

start_in b ZEL_QAL_BIND=127.0.0.2
node b
wait_for "$out" "qal-svr (lan1:127.0.0.2) : online" 60 alive || fail "b: server not online"
grep -qF "loading config file 'b.cfg' -> created" "$out" || fail "b: configuration: $(grep -F b.cfg "$out")"
start_in a ZEL_QAL_BIND=127.0.0.1
node a
wait_for "$out" " -> created $n item(s)" 60 alive || fail "a: configuration: $(grep -F -e "->" "$out")"

cat >"$work/client.py" <<'PY'
import os, re, subprocess, sys, time
from qalclient import Client, cstr, expect, tagged, tagged_number, tagged_value, text

port, work, mirt, pid_b = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
delays = [int(d) for d in sys.argv[5].split()]
a = Client(port, source="127.0.0.1", timeout=20, host="127.0.0.1")
b = Client(port, source="127.0.0.1", timeout=20, host="127.0.0.2")
PROXY = "lan1/127.0.0.2/"
SEQ = {"h": "shell", "q": "qal", "c": "conn", "p": "proxy"}

def shell(node, line):
    """Runs a shell line on the node (257/3): (output, result code); asked
    again while the node still finishes the line before (error 1)."""
    for _ in range(100):
        msg = node.exchange([0xFF, 2, 3] + text(line))
        if msg[:2] != bytes([msg[0] | 0x80, 1]) or not msg[0] & 0x80:
            break
        time.sleep(0.02)
    expect(not msg[0] & 0x80, "257/3 '%s' refused: %s" % (line, msg.hex()))
    out, i = cstr(msg, 1)
    return out, tagged(msg, i)[0]

def ok(node, line):
    out, code = shell(node, line)
    expect(code == 0, "'%s' answered $%d: %s" % (line, code, out))

def read(dev, sig):
    r = b.call([0, 3] + text(dev) + text(sig))
    expect(len(r) > 0, "%s %s without a value" % (dev, sig))
    return tagged_number(r, 0)[0]

def write_b(dev, sig, v):
    b.call([0, 4] + text(dev) + text(sig) + tagged_value(v))

def synchronised(node):
    return "Synchronized : true" in shell(node, "rtc v")[0]

class Case:
    def __init__(self, where, clocks, cls, seq, delay, dev, sig, value, keeps):
        self.where, self.clocks, self.cls, self.seq, self.delay = where, clocks, cls, seq, delay
        self.dev, self.sig, self.value, self.keeps = dev, sig, value, keeps
        self.landed = None
        self.start = None

    def row(self):
        shown = "never" if self.landed is None else "%.2f s" % self.landed
        return "%-6s %-9s %-11s %-6s %3d s  %s" % (self.clocks, self.where, self.cls, self.seq,
                                                   self.delay, shown)

def make_cases(clocks, where, seqs, base):
    """The cases of a phase: a variable and an applicator per sequence and
    delay, and through A the servos for the shell (SimServo1) and the proxy
    sequence (SimServo2)."""
    out = []
    n = 0
    for d in delays:
        for s in seqs:
            n += 1
            name = "%s%s%s%d" % ("a" if where == "through A" else "b", clocks[0] if where == "through A" else "-", s, d)
            out.append(Case(where, clocks, "variable", SEQ[s], d, "V" + name, "SetPoint", base + n, False))
            out.append(Case(where, clocks, "applicator", SEQ[s], d, "P" + name, "Fluid", base + n, False))
            if where == "through A" and s in "hp":
                servo = "SimServo1" if s == "h" else "SimServo2"
                out.append(Case(where, clocks, "servo", SEQ[s], d, servo, "SetPoint", base + n + 0.5, True))
    return out

def setup(cases):
    """Every device of a case enabled, its switch on, its value 0."""
    for c in cases:
        ok(b, "zel %s ws Enable 1 0" % c.dev)
        if c.cls != "servo":
            sw = ("W" if c.cls == "variable" else "X") + c.dev[1:]
            write_b(sw, "SetPoint", 1)
        ok(b, "zel %s ws %s 0 0" % (c.dev, c.sig))
        # Through A: the proxy is made before the case's write.
        if c.where == "through A":
            out, code = shell(a, "zel %s%s ws" % (PROXY, c.dev))
            expect(code == 0 and "Enable" in out, "no proxy of %s: %s" % (c.dev, out))

def disable(c, on):
    v = 1 if on else 0
    if c.seq == "shell":
        ok(b, "zel %s ws Enable %d 0" % (c.dev, v))
    elif c.seq == "qal":
        write_b(c.dev, "Enable", v)
    elif c.seq == "conn":
        write_b(("W" if c.cls == "variable" else "X") + c.dev[1:], "SetPoint", v)
    else:
        ok(a, "zel %s%s ws Enable %d 0" % (PROXY, c.dev, v))

def run(cases, extra_until=0.0):
    """Writes each case's value, disables and enables its device 1 s and
    1.5 s later, and watches B until each has landed or is past its time."""
    for c in cases:
        c.start = time.time()
        node, prefix = (b, "") if c.where == "B alone" else (a, PROXY)
        ok(node, "zel %s%s ws %s %g %d" % (prefix, c.dev, c.sig, c.value, c.delay * 1000))
    steps = sorted([(c.start + 1.0, c, False) for c in cases] + [(c.start + 1.5, c, True) for c in cases],
                   key=lambda s: s[0])
    for at, c, on in steps:
        if time.time() < at:
            time.sleep(at - time.time())
        disable(c, on)
    end = max(c.start + c.delay for c in cases) + 1.5
    listed = time.time()
    while time.time() < max(end, extra_until):
        # A's elog keeps a few events: read often.
        if time.time() - listed > 1.0:
            elog_a()
            listed = time.time()
        for c in cases:
            if c.landed is not None or time.time() > c.start + c.delay + 1.5:
                continue
            if abs(read(c.dev, c.sig) - c.value) < 1e-6:
                c.landed = time.time() - c.start
        time.sleep(0.05)

def check(cases):
    wrong = []
    for c in cases:
        print(c.row())
        if c.keeps:
            if c.landed is None or c.landed < c.delay - 0.15 or c.landed > c.delay + 1.5:
                wrong.append("%s: servo's set point %s" % (c.row(), "never landed" if c.landed is None else "late"))
        elif c.landed is not None:
            wrong.append("%s: landed after the disable" % c.row())
    return wrong

seen = {}

def elog_a():
    """Device names per event code in A's elog (each listing shows what
    came since the one before)."""
    for code, arg in re.findall(r"code=(\d+), arg1=([^,\r\n]+)", shell(a, "zel elog")[0]):
        seen.setdefault(code, set()).add(arg)

def said(code, dev):
    return any(PROXY + dev in arg for arg in seen.get(code, set()))

def dropped_said(cases):
    """Each dropped write that waited on A is said on A with 3202 on its
    proxy (one the stamp carried waited on B, which says it)."""
    elog_a()
    return ["%s: no 3202 on A" % c.row() for c in cases
            if c.where == "through A" and not c.keeps and (c.clocks == "unsync" or c.delay > 12)
            and not said("3202", c.dev)]

for c in ("SimServo1", "SimServo2"):
    ok(b, "zel %s wp ServoType 1" % c)
    ok(b, "zel %s ws Enable 1 0" % c)
    ok(b, "zel %s ws MotorOn 1 0" % c)
expect(not synchronised(a) and not synchronised(b), "a clock is synchronised at start")

# B alone and through A with the clocks not synchronised, side by side.
phase1 = make_cases("-", "B alone", "hqc", 10) + make_cases("unsync", "through A", "hqcp", 20)
setup(phase1)
run(phase1)
wrong = check(phase1) + dropped_said(phase1)

for node in (a, b):
    shell(node, "rtc syncFromOs 1")
deadline = time.time() + 30
while not (synchronised(a) and synchronised(b)):
    expect(time.time() < deadline, "clocks not synchronised")
    time.sleep(0.5)

# Synchronised; meanwhile writes wait for B's restart: on A (32 s), sent
# ahead to B (24 s, it leaves A at 12 s), and on B itself (24 s).
phase2 = make_cases("sync", "through A", "hqcp", 40)
setup(phase2)
# B restarts once the phase's cases are done (the longest delay).
ahead, held = max(delays) + 10, max(delays) + 16
restart = [Case("through A", "sync", "variable", "restart", held, "VRa", "SetPoint", 61, False),
           Case("through A", "sync", "applicator", "restart", ahead, "PRs", "Fluid", 62, False),
           Case("through A", "sync", "variable", "restart", ahead, "VRs", "SetPoint", 63, False),
           Case("B alone", "-", "variable", "restart", ahead, "VRb", "SetPoint", 64, False)]
setup(restart)
for c in restart:
    c.start = time.time()
    node, prefix = (b, "") if c.where == "B alone" else (a, PROXY)
    ok(node, "zel %s%s ws %s %g %d" % (prefix, c.dev, c.sig, c.value, c.delay * 1000))
run(phase2)
wrong += check(phase2) + dropped_said(phase2)

# B restarted: killed, and started again in its folder as the script did.
os.kill(pid_b, 9)
env = dict(os.environ, ZEL_NO_RT="0" if os.environ.get("ZEL_IT_RT") == "1" else "1", ZEL_TELNET_PORT="0",
           ZEL_SIM_RECORD=os.path.join(work, "b2.rec"), ZEL_QAL_PORT=str(port), ZEL_QAL_MCAST_PORT=str(port + 1),
           ZEL_QAL_BIND="127.0.0.2")
bout = open(os.path.join(work, "b.out"), "ab")
again = subprocess.Popen([mirt], cwd=os.path.join(work, "b"), env=env, stdin=subprocess.PIPE, stdout=bout,
                         stderr=subprocess.STDOUT)
with open(os.path.join(work, "pids"), "a") as f:
    f.write("%d\n" % again.pid)
deadline = time.time() + 60
while open(os.path.join(work, "b.out"), errors="replace").read().count("qal-svr (lan1:127.0.0.2) : online") < 2:
    expect(time.time() < deadline, "B did not come back")
    time.sleep(0.2)
for c in restart:
    ok(b, "zel %s ws Enable 1 0" % c.dev)
# Meanwhile, B alone, the servos: a disable keeps their set points.
phase0 = [Case("B alone", "-", "servo", "shell", 3, "SimServo1", "SetPoint", 1.5, True),
          Case("B alone", "-", "servo", "qal", 3, "SimServo2", "SetPoint", 2.5, True)]
for c in ("SimServo1", "SimServo2"):
    ok(b, "zel %s wp ServoType 1" % c)
    ok(b, "zel %s ws MotorOn 1 0" % c)
setup(phase0)
run(phase0)
wrong += check(phase0)
end = max(c.start + c.delay for c in restart) + 2.0
while time.time() < end:
    for c in restart:
        if c.landed is None and abs(read(c.dev, c.sig) - c.value) < 1e-6:
            c.landed = time.time() - c.start
    time.sleep(0.2)
wrong += check(restart)
# Said on A's log with the event 3201 (A's elog keeps few events, and B's
# restart fills it): read from its output, which has both. A learns of the
# restart when its proxies find B again (their search runs every 2 s while
# any is offline, one device after the other), so the saying may come a
# while after the write's time: it is waited for, within a bound.
def unsaid():
    elog_a()
    a_out = open(os.path.join(work, "a.out"), errors="replace").read()
    left = []
    for c in restart:
        if c.where != "through A":
            continue
        line = re.search(r"qaldev \[%s%s\] - [^\n]*(not delivered|lost)" % (re.escape(PROXY), c.dev), a_out)
        event = re.search(r"\{code:3201\}\{arg1:%s%s[}/]" % (re.escape(PROXY), c.dev), a_out)
        if not said("3201", c.dev) and not (line and event):
            left.append(c)
    return left
deadline = time.time() + 30
while unsaid() and time.time() < deadline:
    time.sleep(0.5)
print("3201 on A: all said %.1f s after the last write's time" % (time.time() - end + 2.0))
wrong += ["%s: lost without 3201 on A" % c.row() for c in unsaid()]

# A write waits on A as A quits (below); the proxy may still be offline
# after B's restart.
deadline = time.time() + 15
while shell(a, "zel %sVEnd ws SetPoint 5 60000" % PROXY)[1] != 0:
    expect(time.time() < deadline, "the proxy of VEnd refuses writes")
    time.sleep(0.5)
expect(not wrong, "; ".join(wrong))
print("client done")
PY

run_client "$port" "$work" "$mirt" "$pid_b" "$delays"
cat "$work/client.out"
node a
send "quit"
wait_for "$out" "lost: this node ends" 10 || fail "a: quit with a write waiting and said nothing"
echo "A quits with a write waiting: $(grep -F "lost: this node ends" "$out")"
echo "PASS: timed writes that wait on the sending node obey the device's node"
exit 0
