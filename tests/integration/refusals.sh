#!/bin/sh
# Refusals and numbers on the running program, as a person at a telnet
# session and a QAL client meet them, on the demo node with a coefficient
# set "Pc" on a regulator's gain, a linear curve "Lc" and a variable "V1":
#   - every shell command given a word it refuses, or without a word it
#     needs, answers its result code (2 missing, 3 illegal, 4 failed), never
#     0, and changes nothing, on telnet and through QAL's shell line
#     (257/3); "call <file> check" stops at such a line;
#   - one number rule for a parameter: what a float cannot hold (3.5e38) is
#     refused by "wp" and QAL 0/4 alike; what they take, the dump writes so
#     that a fresh node loads it to the same value; "-0" is written as 0;
#   - every QAL command that takes a value takes it as an integer, a single,
#     a double and a scaled integer (0/1, 0/2, 0/4, 1/1, 260/2, 261/1).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work refusals
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
port=13530
tport=13532

cat >"$work/more.cfg" <<'CFG'
ZEL:CFG_2.0::
PIDCOEFF:
-name "Pc" -kp 2 -ti 1
PIDFILTER:
-name "Pf" -use_coeff "Pc"
REGULATOR:
-name "Rg" -use_output "Anout2" -use_input "Anin2"
FILTERASSIGN:
-path "Rg/RegGain" -use_filter "Pf"
LINEARCURVE:
-name "Lc" -factor 2
VARIABLEDEVICE:
-name "V1" -unit 81
CFG_END
CFG
printf 'zel Pc cff Kp nan\nver\n' >"$work/b.bat"

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_TELNET_PORT=$tport
send "startqalserver"
send "cfg load more.cfg"
wait_for "$out" "loading config file 'more.cfg' ->" 30 alive || fail "configuration not loaded"
grep -qF "loading config file 'more.cfg' -> created 6 item(s)" "$out" || fail "configuration: $(grep -F more.cfg "$out")"

cat >"$work/client.py" <<'PY'
import struct, sys, time
from qalclient import Client, expect, text, tagged_int, tagged_real, tagged_number, cstr
from shellsession import Shell

qal = Client(int(sys.argv[1]), timeout=5)
shell = Shell(int(sys.argv[2]), timeout=20)

# ---------------------------------------------------------------- the shell
# Each line refuses a word or lacks one; the code it must answer.
REFUSED = [
    ("zel Pc cff Kp nan", 4), ("zel Pc cff Kp 1e400", 4), ("zel Pc cff 1e400 2", 4),
    ("zel Pc cff pid 1e400", 4), ("zel Pc cff Kp", 2), ("zel Pc cff Nofactor 1", 4),
    ("zel Pc cff 1 2 3 4 5 6", 4), ("zel Pc cff lp abc", 4),
    ("zel V1 wp MaxVal", 2), ("zel V1 wp MaxVal abc", 4), ("zel AtomLimit wp MaxVal 3.5e38", 4),
    ("zel AtomLimit wp MaxVal -1e39", 4), ("zel Lc wp factor", 2), ("zel V1 ws SetPoint", 2),
    ("zel V1 ws SetPoint abc", 4), ("zel V1 stat bogus", 4), ("zel V1 sr bogus", 4),
    ("zel V1 why bogus", 4), ("zel task bogus", 4), ("zel elog bogus", 4), ("zel map bogus", 4),
    ("rtc set 2020-13-45 99:99:99", 3), ("rtc set 2021-02-29 10:00:00", 3), ("sleep", 2),
    ("system", 2), ("digin bogus", 3), ("digout 9", 2), ("digout 1 7", 3), ("ipwd bogus", 3),
    ("state bogus", 3), ("task bogus", 3), ("ver bogus", 3), ("who bogus", 3), ("con bogus", 3),
    ("ft bogus", 3), ("sysdump bogus", 3), ("call", 2), ("cfg bogus", 4), ("node", 2),
    ("sleep abc", 3), ("repeat", 2), ("qal", 2), ("log bogus", 4),
    ("rtc set 2016-4294967299-04 05:06:07", 3), ("rtc set 2016-03-04 4294967301:06:07", 3),
    ("mem setf nofile.bin", 3), ("mem setf .", 3), ("con echooff bogus", 3),
    # Too small for a float: held as 0, so refused rather than taken as 0.
    ("zel AtomLimit wp HighWarn 1e-50", 4), ("zel Pc cff Kp 1e-50", 4), ("zel Pc cff 1e-50 2", 4),
]
params = shell.line("zel AtomLimit wp")[0]
wrong = []
for line, want in REFUSED:
    got = shell.line(line)[1]
    if got != want:
        wrong.append("%s: $%d, not $%d" % (line, got, want))
expect(not wrong, "refusals answered wrongly:\n  " + "\n  ".join(wrong))
# Nothing changed.
expect("Kp       -> 2\n" in shell.line("zel Pc cff")[0].replace("\r", ""), "a refused cff line changed Kp")
expect(": 8.00 volt" in [l for l in shell.line("zel AtomLimit wp")[0].splitlines() if "MaxVal" in l][0],
       "a refused wp changed MaxVal")
expect(shell.line("zel AtomLimit wp")[0] == params, "a refused wp changed a parameter")
# The same codes come back to a QAL client that runs the line (257/3).
for line, want in (("zel Pc cff Kp nan", 4), ("ver bogus", 3), ("zel V1 wp MaxVal", 2)):
    r = qal.call([0xFF, 2, 3] + text(line))
    code = tagged_number(r, r.index(0) + 1)[0]
    expect(code == want, "257/3 %s answered %r, not %d" % (line, code, want))
# A batch run that checks its lines stops at the refused one.
text_, code = shell.line("call b.bat check")
expect(code == 4 and "($4)" in text_ and "Board Type" not in text_, "call b.bat check went on: $%d %s" % (code, text_))

# ---------------------------------------------------------------- QAL forms
def word(v):
    return list(v.to_bytes(2, "big"))

def single(x):
    return [0x50] + list(struct.pack(">f", x))

def scaled(x):
    b = tagged_int(int(x * 4096))
    return [b[0] | 0x80] + b[1:]

FORMS = [("integer", tagged_int(2), 2.0), ("single", single(2.5), 2.5), ("double", tagged_real(0.5), 0.5),
         ("scaled", scaled(1.5), 1.5)]

def handle(dev):
    r = qal.call([0xFF, 3, 4] + text(dev) + [0x08])
    i = cstr(r, 0)[1]
    return int.from_bytes(r[i:i + 2], "big")

def read(dev, name):
    return tagged_number(qal.call([0, 3] + text(dev) + text(name)), 0)[0]

def factor(set_, i):
    r = qal.call([0xFF, 5, 1] + text(set_))
    pos = 0
    for _ in range(i + 1):
        pos = cstr(r, pos)[1]
        value, pos = tagged_number(r, pos)
    return value

def curve_factor():
    out = shell.line("zel Lc cv")[0]
    return float(out.split("factor:")[1].split()[0])

h = handle("V1")
COMMANDS = [
    ("0/1 V1 SetPoint", lambda v: [0, 1] + text("V1") + [3] + v, lambda: read("V1", "SetPoint")),
    ("0/2 V1 SetPoint", lambda v: [0, 2] + word((h & ~0x1F) | 3) + v, lambda: read("V1", "SetPoint")),
    ("0/4 V1 SetPoint", lambda v: [0, 4] + text("V1") + text("SetPoint") + v, lambda: read("V1", "SetPoint")),
    ("0/4 AtomLimit MaxVal", lambda v: [0, 4] + text("AtomLimit") + text("MaxVal") + v,
     lambda: read("AtomLimit", "MaxVal")),
    ("1/1 V1", lambda v: [1, 1] + word(h) + v, lambda: read("V1", "SetPoint")),
    ("260/2 Pc Kp", lambda v: [0xFF, 5, 2] + text("Pc") + tagged_int(0) + v, lambda: factor("Pc", 0)),
    ("261/1 Lc factor", lambda v: [0xFF, 6, 1] + text("Lc") + tagged_int(1) + v, curve_factor),
]
table, bad = [], []
for name, body, back in COMMANDS:
    row = []
    for form, value, want in FORMS:
        msg = qal.exchange(body(value))
        # A write done lands within moments (its job runs after the reply).
        end = time.time() + 3
        got = back()
        while abs(got - want) >= 1e-6 and not msg[0] & 0x80 and time.time() < end:
            time.sleep(0.05)
            got = back()
        ok = not msg[0] & 0x80 and abs(got - want) < 1e-6
        row.append("%s %s" % (form, "done" if ok else "e%d/%r" % (msg[1] if msg[0] & 0x80 else 0, got)))
        if not ok:
            bad.append("%s as %s" % (name, form))
    table.append("%-22s %s" % (name, ", ".join(row)))
print("\n".join(table))
expect(not bad, "a number form not taken: %s" % bad)

# A value that is no finite number is refused by every command that takes
# a value as NaN is, and one too small for a float (held as 0) as one too
# large for it is: the same error code, and nothing changed.
NAN, HUGE = tagged_real(float("nan")), tagged_real(3.5e38)
REFUSED_VALUES = [(name, body, back, v, label, NAN) for name, body, back in COMMANDS
                  for v, label in ((tagged_real(float("inf")), "inf"), (single(float("-inf")), "-inf"))]
REFUSED_VALUES += [
    ("0/4 AtomLimit LowWarn", lambda v: [0, 4] + text("AtomLimit") + text("LowWarn") + v,
     lambda: read("AtomLimit", "LowWarn"), tagged_real(1e-300), "1e-300", HUGE),
    ("260/2 Pc Kp", COMMANDS[5][1], COMMANDS[5][2], tagged_real(1e-50), "1e-50", HUGE),
]
expect(shell.line("zel AtomLimit wp LowWarn 0.25")[1] == 0, "LowWarn 0.25 refused")
taken = []
for name, body, back, value, label, like in REFUSED_VALUES:
    before = back()
    want = qal.exchange(body(like))
    want = want[1] if want[0] & 0x80 else 0
    msg = qal.exchange(body(value))
    time.sleep(0.05)
    got = back()
    code = msg[1] if msg[0] & 0x80 else 0
    print("%-22s %-7s e%d (e%d wanted) %r -> %r" % (name, label, code, want, before, got))
    if not code or code != want or got != before:
        taken.append("%s %s: e%d, %r -> %r" % (name, label, code, before, got))
expect(not taken, "a value no float holds not refused:\n  " + "\n  ".join(taken))

# What a float cannot hold is refused on QAL as on the shell, and changes
# nothing.
before = read("AtomLimit", "MaxVal")
msg = qal.exchange([0, 4] + text("AtomLimit") + text("MaxVal") + tagged_real(3.5e38))
expect(msg[0] & 0x80 and msg[1] == 1 and read("AtomLimit", "MaxVal") == before, "0/4 took 3.5e38: %s" % msg.hex())
kp = factor("Pc", 0)
msg = qal.exchange([0xFF, 5, 2] + text("Pc") + tagged_int(0) + tagged_real(1e39))
expect(msg[0] & 0x80 and factor("Pc", 0) == kp, "260/2 took 1e39: %s" % msg.hex())

# What is taken is written by the dump so that it loads again: the largest
# float's neighbourhood, a value just below a decimal, and -0.
for line in ("zel AtomLimit wp MaxVal 3.4e38", "zel AtomLimit wp HighWarn 0.1", "zel V1 ws SetPoint -0 0",
             "zel V1 wp MinVal -0"):
    expect(shell.line(line)[1] == 0, "%s refused" % line)
listing = shell.line("zel V1 ws")[0] + shell.line("zel V1 wp")[0]
expect("-0.0" not in listing, "-0 listed: %s" % listing)
expect(shell.line("cfg dump dump.cfg")[1] == 0, "no dump")
print("client done")
PY
run_client "$port" "$tport"
cat "$work/client.out"

# No refused line set the clock.
grep -F clock_settime "$work/mirt.rec" && fail "a refused rtc set set the clock"

wait_for "$work/dump.cfg" "CFG_END" 30 || fail "dump not written"
for want in '-path "AtomLimit/MaxVal" -value 3.4e+38 ' '-path "AtomLimit/HighWarn" -value 0.1 '; do
  grep -qF -- "$want" "$work/dump.cfg" || fail "dump without '$want': $(cat "$work/dump.cfg")"
done
grep -qF -- '-0' "$work/dump.cfg" && fail "dump holds -0: $(grep -F -- '-0' "$work/dump.cfg")"
kill_program
mv "$work/dump.cfg" "$work/zel.cfg"
start_node "$mirt" mirt
wait_for "$out" "loading config file 'zel.cfg' ->" 30 alive || fail "dump not loaded"
grep -q "^zel.cfg(" "$out" && fail "the dump does not load as it was written: $(grep '^zel.cfg(' "$out")"
ask "zel AtomLimit wp" "HighPri" || fail "no parameter listing"
answer | grep -F "MaxVal" | grep -qF "3.400000e+38" || fail "MaxVal not loaded back: $(answer | grep -F MaxVal)"
answer | grep -F "HighWarn" | grep -qF " 0.10 " || fail "HighWarn not loaded back: $(answer | grep -F HighWarn)"
kill_program

# "con" on a console that is a terminal: a line with a word it refuses
# leaves the terminal as it was; a failed word fails the line even when a
# later one is done.
cat >"$work/conpty.py" <<'PY'
import os, pty, re, select, subprocess, sys, termios, time
mirt, work = sys.argv[1], sys.argv[2]
master, slave = pty.openpty()
env = dict(os.environ, ZEL_NO_RT="0" if os.environ.get("ZEL_IT_RT") == "1" else "1", ZEL_TELNET_PORT="0",
           ZEL_SIM_RECORD=os.path.join(work, "pty.rec"))
with open(os.path.join(work, "pty.err"), "wb") as err:
    proc = subprocess.Popen([mirt], stdin=slave, stdout=slave, stderr=err, cwd=work, env=env, start_new_session=True)
os.close(slave)
buf = b""

def read_until(pattern, start=0, timeout=60):
    global buf
    end = time.monotonic() + timeout
    while not re.search(pattern, buf[start:]):
        if time.monotonic() > end:
            proc.kill()
            raise SystemExit("FAIL: console: no %r in %r" % (pattern, buf[start:][-400:]))
        if select.select([master], [], [], 0.2)[0]:
            buf += os.read(master, 65536)

def echo():
    return termios.tcgetattr(master)[3] & termios.ECHO != 0

read_until(rb"Init User Shell")
read_until(rb"\d+>")
bad = []
for line, code, echo_after in ((b"con echooff bogus", 3, True), (b"con eightbit echooff", 4, False),
                               (b"con echoon", 0, True)):
    start = len(buf)
    os.write(master, line + b"\r")
    read_until(rb"\$-?\d+\r\n", start, 20)
    got = int(re.search(rb"\$(-?\d+)\r\n", buf[start:]).group(1))
    print("%-22s $%d, echo %s" % (line.decode(), got, "on" if echo() else "off"))
    if got != code or echo() != echo_after:
        bad.append("%s: $%d, echo %s" % (line.decode(), got, echo()))
proc.kill()
proc.wait()
if bad:
    raise SystemExit("FAIL: con on a terminal: %s" % bad)
print("con done")
PY
python3 "$work/conpty.py" "$mirt" "$work" || fail "con on a terminal"

echo "PASS: refusals answer their code and change nothing; one number rule for wp and QAL, and the dump loads back;" \
  "QAL takes every number form; con refuses a line whole on a terminal"
exit 0
