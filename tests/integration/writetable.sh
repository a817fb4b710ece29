#!/bin/sh
# One table of set-point writes over the device classes of a configuration
# file on the running zelapp-mirt (simulated board): a digital output
# (Digout6), an analog output (Anout1), an actuator, a variable, a
# feed-forward regulator's set point, a mixer, an interpolation axis, an
# interlocker member, a brush device, the system port "SimStat" and a
# device without a set point (a logic device). Each device enabled and
# disabled (those that can be), each with a value in its range, one below
# and one above, written on every path:
#   0/1 and 0/4   QAL writes by index and by names (no time word: at once)
#   1/1, 1/1t     QAL command 1 without and with a time word (now)
#   1/1o          1/1 without a time after taking the device with 1/0
#   ws            "zel <dev> ws <signal> <value> 0" in a telnet session
#   bat           the same line in a batch file run by "call"
#   conn, connD   a signal connection: its source written timed (0/1) or
#                 directly (1/1); the target is a twin of the device (same
#                 class and configuration) where the connection takes the
#                 device as its owner, else the device itself.
# Before each write the device is set to a base value (and then disabled
# when the case is); the value is read back (0/0) after the write, and for
# a disabled device once more after it was enabled again. The rule: every
# path gives the case the same outcome, the one the table expects: done and
# landed (the value, or the value clamped into the range), or refused (an
# error answer) and unchanged - also after enabling again; the shell says
# "clamped to" or "could not be set"; the first clamped and the first
# disabled writes leave their events (3214, 3215, 3202).
# Then: the listing right after a "ws" due now shows the value written, and
# "ws" with a signal but no value answers 2 with a message.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work writetable
port=13460
mport=13461
tport=13462

mkdir "$work/brush"
cat >"$work/brush/Table1.bt" <<'BT'
1
2
3
BT

# Xc is the twin of X that a connection from XcSrc drives.
cat >"$work/table.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "Var" -unit 81
-name "VarC" -unit 81
-name "ActOut" -unit 81
-name "ActOutC" -unit 81
-name "RegOut" -unit 81
-name "RegIn" -unit 81
-name "RegOutC" -unit 81
-name "RegInC" -unit 81
-name "MixA" -unit 3
-name "MixB" -unit 3
-name "MixAC" -unit 3
-name "MixBC" -unit 3
-name "LkA" -unit 81
-name "LkB" -unit 81
-name "BrushCh" -unit 81
-name "ValveA" -unit 84
-name "ValveB" -unit 84
-name "MeterA" -unit 3
-name "MeterB" -unit 3
-name "ValveAC" -unit 84
-name "ValveBC" -unit 84
-name "MeterAC" -unit 3
-name "MeterBC" -unit 3
-name "LkAC" -unit 81
-name "LkBC" -unit 81
-name "Lk2A" -unit 81
-name "Lk2B" -unit 81
-name "PulseSrc"
-name "LockSrc"
-name "Digout7Src"
-name "Anout2Src"
-name "VarCSrc"
-name "ActCSrc"
-name "RegCSrc"
-name "MixCSrc"
-name "AxisCSrc"
-name "LkASrc"
-name "BrushSrc"
-name "SimStatSrc"
-name "LogicSrc"
PARAMETER:
-path "Digout6/DelayUp" -value 0
-path "Var/MaxVal" -value 50
-path "Var/MinVal" -value -1
-path "VarC/MaxVal" -value 50
-path "VarC/MinVal" -value -1
-path "ActOut/MaxVal" -value 10
-path "ActOut/MinVal" -value 0
-path "ActOutC/MaxVal" -value 10
-path "ActOutC/MinVal" -value 0
-path "RegIn/MaxVal" -value 100
-path "RegIn/MinVal" -value 0
-path "RegInC/MaxVal" -value 100
-path "RegInC/MinVal" -value 0
-path "RegOut/MaxVal" -value 10
-path "RegOut/MinVal" -value 0
-path "RegOutC/MaxVal" -value 10
-path "RegOutC/MinVal" -value 0
-path "LkA/MaxVal" -value 10
-path "LkA/MinVal" -value 0
-path "LkB/MaxVal" -value 10
-path "LkB/MinVal" -value 0
ACTUATOR:
-name "Act" -use_output "ActOut" -unit 81
-name "ActC" -use_output "ActOutC" -unit 81
REGULATOR:
-name "Reg" -use_output "RegOut" -use_input "RegIn"
-name "RegC" -use_output "RegOutC" -use_input "RegInC"
MIXER:
-name "Mix" -use_compa "MixA" -use_compb "MixB"
-name "MixC" -use_compa "MixAC" -use_compb "MixBC"
IPOLAXIS:
-name "Axis" -use_output "SimServo1"
-name "AxisC" -use_output "SimServo2"
INTERLOCKER:
-name "Lock" -supervise "LkA" -supervise "LkB"
-name "LockC" -supervise "LkAC" -supervise "LkBC"
-name "Lock2" -supervise "Lk2A" -supervise "Lk2B"
PULSEMIXER:
-name "Pulse" -use_compa "ValveA" -use_compb "ValveB" -use_compa_actual "MeterA" -use_compb_actual "MeterB"
-name "PulseC" -use_compa "ValveAC" -use_compb "ValveBC" -use_compa_actual "MeterAC" -use_compb_actual "MeterBC"
BRUSHDEVICE:
-name "Brush" -use_file "brush"
LOGICDEVICE:
-name "Logic" -use_input "Digin1" -use_input "Digin2"
PARAMETER:
-path "MixA/MaxVal" -value 10
-path "MixA/MinVal" -value 0
-path "MixB/MaxVal" -value 10
-path "MixB/MinVal" -value 0
-path "MixAC/MaxVal" -value 10
-path "MixAC/MinVal" -value 0
-path "MixBC/MaxVal" -value 10
-path "MixBC/MinVal" -value 0
-path "Axis/MaxVal" -value 20
-path "Axis/MinVal" -value 0
-path "AxisC/MaxVal" -value 20
-path "AxisC/MinVal" -value 0
CONNECTION:
-from "Brush:Param1" -to "BrushCh:SetPoint"
-from "Digout7Src:SetPoint" -to "Digout7:SetPoint"
-from "Anout2Src:SetPoint" -to "Anout2:SetPoint"
-from "VarCSrc:SetPoint" -to "VarC:SetPoint"
-from "ActCSrc:SetPoint" -to "ActC:SetPoint"
-from "RegCSrc:SetPoint" -to "RegC:SetPoint"
-from "MixCSrc:SetPoint" -to "MixC:Value"
-from "AxisCSrc:SetPoint" -to "AxisC:SetPos"
-from "LkASrc:SetPoint" -to "LkA:SetPoint"
-from "BrushSrc:SetPoint" -to "Brush:Number"
-from "SimStatSrc:SetPoint" -to "SimStat:Value"
-from "LogicSrc:SetPoint" -to "Logic:Value"
-from "PulseSrc:SetPoint" -to "PulseC:Value"
-from "LockSrc:SetPoint" -to "LockC:Active"
CFG_END
CFG

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_TELNET_PORT=$tport
send "startqalserver"
send "cfg load table.cfg"
wait_for "$out" "loading config file 'table.cfg' ->" 30 alive || fail "configuration not loaded"
grep -qF "loading config file 'table.cfg' -> created" "$out" || fail "configuration: $(grep -F table.cfg "$out")"
ask "zel Brush ws Table 1 0" "Brush signals:" || fail "brush table 1 not loaded"

cat >"$work/client.py" <<'PY'
import re, sys, time
from qalclient import Client, expect, text, tagged_real, tagged_number, cstr
from shellsession import Shell

qport, tport, work = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
qal = Client(qport, timeout=5)
shell = Shell(tport)

# name, signal name, twin for the connection, connection source, whether it
# has an Enable, base value, (value, expected) for in range / below / above:
# a number is the value that must land, None a refusal.
DEVICES = [
    ("Digout6", "SetPoint", "Digout7", "Digout7Src", True, 0.0, [(1, 1), (-1, 1), (5, 1)]),
    ("Anout1", "SetPoint", "Anout2", "Anout2Src", True, 2.0, [(5, 5), (-3, None), (12, 10)]),
    ("Act", "SetPoint", "ActC", "ActCSrc", True, 2.0, [(5, 5), (-3, None), (12, 10)]),
    ("Var", "SetPoint", "VarC", "VarCSrc", True, 2.0, [(5, 5), (-3, -1), (60, 50)]),
    ("Reg", "SetPoint", "RegC", "RegCSrc", True, 20.0, [(40, 40), (-5, None), (150, 100)]),
    ("Mix", "Value", "MixC", "MixCSrc", True, 2.0, [(8, 8), (-5, None), (30, 20)]),
    ("Axis", "SetPos", "AxisC", "AxisCSrc", True, 2.0, [(12.5, 12.5), (-5, None), (30, None)]),
    # An interlocker of its own: its "Active" reads its members.
    ("Lock2", "Active", "LockC", "LockSrc", True, None, [(1, None), (-1, None), (5, None)]),
    ("LkA", "SetPoint", "LkA", "LkASrc", True, 2.0, [(5, 5), (-3, None), (12, 10)]),
    ("Brush", "Number", "Brush", "BrushSrc", False, 1.0, [(2, 2), (-1, None), (7, None)]),
    ("SimStat", "Value", "SimStat", "SimStatSrc", False, 1.0, [(33, 33), (-1, None), (70000, None)]),
    ("Logic", "Value", "Logic", "LogicSrc", False, None, [(1, None), (-1, None), (5, None)]),
    # Its value is the meters' flow: no set point but 0 (close the valves).
    ("Pulse", "Value", "PulseC", "PulseSrc", True, None, [(1, None), (-1, None), (5, None)]),
]
PATHS = ["0/1", "0/4", "1/1", "1/1t", "1/1o", "ws", "bat", "conn", "connD"]


def word(v):
    return list(v.to_bytes(2, "big"))


def answer(body):
    """None when the write was answered done, else the error code."""
    msg = qal.exchange(body)
    return (msg[1] if len(msg) > 1 else 5) if msg[0] & 0x80 else None


def read_signal(dev, index):
    r = qal.call([0, 0] + text(dev) + [index])
    return tagged_number(r, 0)[0] if len(r) else None


def read(dev):
    return read_signal(dev, 3)


handles = {}


def handle(dev):
    if dev not in handles:
        r = qal.call([0xFF, 3, 4] + text(dev) + [0x08])
        i = cstr(r, 0)[1]
        handles[dev] = int.from_bytes(r[i:i + 2], "big")
    return handles[dev]


def set_signal(dev, sig, v):
    return answer([0, 4] + text(dev) + text(sig) + tagged_real(v))


def near(a, b):
    return a is not None and b is not None and abs(a - b) < 1e-6


def wait_read(dev, want, seconds=2.0):
    deadline = time.time() + seconds
    v = read(dev)
    while not near(v, want) and time.time() < deadline:
        time.sleep(0.02)
        v = read(dev)
    return v


def at_rest(dev, value):
    """Waits until an axis stands at value (other devices are at once)."""
    if not dev.startswith("Axis"):
        return
    deadline = time.time() + 3
    while abs((read_signal(dev, 7) or 0) - value) > 1e-3 and time.time() < deadline:
        time.sleep(0.02)


def prepare(devs, enabled):
    """Puts each device and its twin at the base value, then disables them
    when the case is a disabled one; the values read then."""
    for (dev, sig, twin, src, has_enable, base, cases) in devs:
        # The connection's source first: a blocked twin takes the source's
        # value when it is released.
        if base is not None and not near(read(src), base):
            answer([0, 1] + text(src) + [3] + tagged_real(base))
        for d in sorted({dev, twin}):
            if dev == "Axis":
                # Connecting again would stop a moving axis: only after a
                # range block.
                if read_signal(d, 2) == 0:
                    set_signal(d, "Connect", 1)
                for s_ in ("Enable", "Move"):
                    set_signal(d, s_, 1)
            elif has_enable:
                set_signal(d, "Enable", 1)
        if base is None:
            continue
        if not near(read(twin), base):
            # The twin refused the source's value (disabled then): a
            # connection passes on only a value that differs from the last.
            answer([0, 1] + text(src) + [3] + tagged_real(base + 1))
            wait_read(twin, base + 1)
            at_rest(twin, base + 1)
            answer([0, 1] + text(src) + [3] + tagged_real(base))
        if twin != dev:
            set_signal(dev, sig, base)
    for (dev, sig, twin, src, has_enable, base, cases) in devs:
        for d in sorted({dev, twin}):
            if base is not None:
                v = wait_read(d, base)
                expect(near(v, base), "%s did not take its base value %r: %r" % (d, base, v))
            # Each case starts with an axis at rest.
            at_rest(d, base)
    if not enabled:
        # Disabling drives a device to rest (an interlocker its members).
        for (dev, sig, twin, src, has_enable, base, cases) in devs:
            for d in sorted({dev, twin}):
                set_signal(d, "Enable", 0)
        time.sleep(0.1)
    return dict((d, read(d)) for x in devs for d in {x[0], x[2]})


def write(path, dev, sig, twin, src, v):
    """The answer of one write: "done", "e<code>" (QAL error), "$<n>" (shell
    result) or "-" (a connection answers nobody)."""
    if path == "0/1":
        # The signal index of the set point: 3 for every device here.
        a = answer([0, 1] + text(dev) + [3] + tagged_real(v))
    elif path == "0/4":
        a = answer([0, 4] + text(dev) + text(sig) + tagged_real(v))
    elif path in ("1/1", "1/1t"):
        a = answer([1, 1] + word(handle(dev)) + tagged_real(v) + (word(0) if path == "1/1t" else []))
    elif path == "1/1o":
        r = qal.exchange([1, 0] + word(handle(dev)) + text("table"))
        if r[0] & 0x80 or tagged_number(r[1:], 0)[0] == -1:
            return "n/a"
        a = answer([1, 1] + word(handle(dev)) + tagged_real(v))
        qal.exchange([1, 0] + word(handle(dev)))
    elif path == "ws":
        out, code = shell.line("zel %s ws %s %g 0" % (dev, sig, v))
        said[dev] = "clamped" if "clamped to" in out else "refused" if "could not be set" in out else ""
        return "$%d" % code
    elif path == "conn":
        answer([0, 1] + text(src) + [3] + tagged_real(v))
        return "-"
    else:
        answer([1, 1] + word(handle(src)) + tagged_real(v))
        return "-"
    return "done" if a is None else "e%d" % a


def batch(devs, kind):
    """Writes every device's value of case kind with one batch file: the
    result that "call" prints after each line."""
    with open(work + "/w.bat", "w") as f:
        for (dev, sig, twin, src, has_enable, base, cases) in devs:
            f.write("zel %s ws %s %g 0\n" % (dev, sig, cases[kind][0]))
    out, code = shell.line("call w.bat")
    results, current = {}, None
    for ln in out.split("\n"):
        ln = ln.strip("\r")
        if ln.startswith("zel ") and " ws " in ln:
            current = ln.split()[1]
        elif ln.startswith("($") and current is not None:
            results[current] = ln
            current = None
    return results


def has_event(log, code, dev):
    return re.search(r"code=%d, arg1=%s(,|\r?\n)" % (code, re.escape(dev)), log) is not None


def done(a):
    return a in ("done", "$0", "($0)")


def same(a, b):
    return (a is None and b is None) or near(a, b)


# The events a round must leave in the event log (state, case, path): the
# code and the devices it names. The log drops a repeat of an event within
# 12 s: the first round of a case has them.
EVENTS = {
    (True, "above", "0/1"): (3214, ["Anout1", "Act", "Var", "Reg", "Mix", "LkA"]),
    (True, "below", "0/1"): (3215, ["Var"]),
    (False, "in", "0/1"): (3202, ["Digout6", "Anout1", "Act", "Var", "Reg", "Mix", "LkA"]),
}

said = {}
rows = []
failures = []
for enabled in (True, False):
    for kind, label in enumerate(("in", "below", "above")):
        for path in PATHS:
            devs = [d for d in DEVICES if enabled or d[4]]
            print("round: %s %s %s" % ("on" if enabled else "off", label, path), flush=True)
            before = prepare(devs, enabled)
            said.clear()
            events = EVENTS.get((enabled, label, path))
            if events:
                shell.line("zel elog")
            if path == "bat":
                got = batch(devs, kind)
                answers = dict((d[0], got.get(d[0], "?")) for d in devs)
            else:
                answers = dict((d[0], write(path, d[0], d[1], d[2], d[3], d[6][kind][0])) for d in devs)
            target = dict((d[0], d[2] if path in ("conn", "connD") else d[0]) for d in devs)
            want = dict((d[0], d[6][kind][1] if enabled else None) for d in devs)
            for d in devs:
                if want[d[0]] is not None and answers[d[0]] != "n/a":
                    wait_read(target[d[0]], want[d[0]], 1.0)
            time.sleep(0.15)
            after = dict((d[0], read(target[d[0]])) for d in devs)
            if events:
                # The log delivers its events a moment later.
                log, deadline = "", time.time() + 5
                while time.time() < deadline:
                    log += shell.line("zel elog")[0]
                    if all(has_event(log, events[0], dev) for dev in events[1]):
                        break
                    time.sleep(0.2)
                for dev in events[1]:
                    if not has_event(log, events[0], dev):
                        failures.append("no event %d for %s after the %s writes" % (events[0], dev, label))
            again = {}
            if not enabled:
                for d in devs:
                    set_signal(target[d[0]], "Enable", 1)
                time.sleep(0.15)
                again = dict((d[0], read(target[d[0]])) for d in devs)
            for d in devs:
                dev = d[0]
                a, b, w, v = answers[dev], before[target[dev]], want[dev], d[6][kind][0]
                if a == "n/a":
                    ok = True
                elif path in ("conn", "connD"):
                    ok = near(after[dev], w) if w is not None else same(after[dev], b)
                elif w is not None:
                    ok = done(a) and near(after[dev], w)
                else:
                    ok = not done(a) and same(after[dev], b)
                if not enabled and a != "n/a" and not same(again[dev], b):
                    ok = False
                # The shell says what became of the value.
                if path == "ws" and said.get(dev) != ("refused" if w is None else "clamped" if w != v else ""):
                    ok = False
                rows.append((dev, enabled, v, path, a, b, after[dev], again.get(dev), ok))


def fmt(x):
    return "-" if x is None else ("%g" % x)


print("answer before>after (>after enabling again); ! breaks the rule")
print("%-7s %-3s %-6s " % ("device", "on", "value") + " ".join("%-15s" % p for p in PATHS))
cells, order = {}, []
for (dev, enabled, v, path, a, b, after, again, ok) in rows:
    key = (dev, enabled, v)
    if key not in cells:
        order.append(key)
        cells[key] = {}
    c = "n/a" if a == "n/a" else "%s %s>%s" % (a, fmt(b), fmt(after)) + ("" if enabled else ">" + fmt(again))
    cells[key][path] = c + ("" if ok else "!")
for key in order:
    dev, enabled, v = key
    print("%-7s %-3s %-6g " % (dev, "on" if enabled else "off", v) +
          " ".join("%-15s" % cells[key].get(p, "") for p in PATHS))
bad = [r for r in rows if not r[-1]]
print("%d of %d cases break the rule" % (len(bad), len(rows)))
if bad:
    failures.append("writes answered or landed differently from the table")

# A write due now is listed as it landed; a signal without a value is a
# parameter missing.
for dev, sig, v, shown in (("Act", "SetPoint", 7, "7.00 volt"), ("Var", "SetPoint", 9, "9.00 volt")):
    set_signal(dev, "Enable", 1)
    out, code = shell.line("zel %s ws %s %g 0" % (dev, sig, v))
    if not (code == 0 and "   3) %-16s: %s " % (sig, shown) in out):
        failures.append("listing right after the write: %r" % out)
out, code = shell.line("zel Act ws SetPoint")
if not (code == 2 and "missing value" in out and "Act signals:" in out):
    failures.append("ws without a value: %r" % out)
for f in failures:
    print("FAIL: " + f)
expect(not failures, "%d checks failed" % len(failures))
print("client done")
PY
run_client "$port" "$tport" "$work"
cat "$work/client.out"
echo "PASS: every write path gives every device and case the same outcome: done and landed, or refused and unchanged"
exit 0
