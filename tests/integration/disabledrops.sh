#!/bin/sh
# A disable that drops a set point waiting for its time, on the demo node
# with a configuration of one device of each kind per write path: a
# variable, an actuator (the demo's Atom2 on Anout2 for the shell, others on
# variables), a feed-forward regulator, a mixer, a selector, an applicator
# (its fluid) and a digital output. Each device is written 4 with a time
# 3 s ahead on its path, answered done, and disabled at once
# ("zel <dev> ws Enable 0 0"):
#   ws    "zel <dev> ws <signal> 4 3000" in a telnet session
#   0/1, 0/2, 0/4, 1/1   QAL writes by index, by handle, by names and
#         command 1, each with the time word
# Nothing lands, neither at the time nor once the device is enabled again,
# and the event log has error 3202 naming each disabled device, and none
# naming a device it drives (the actuator's output, the mixer's
# components, the applicator's fluid). Before that, a disable with nothing
# waiting posts no 3202; after it, a timed write to a disabled device is
# refused with 3202 and changes nothing.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work disabledrops
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
port=13520
mport=13521
tport=13522

# Set k (1 to 5: the paths, 6: the disabled devices) of each kind; the
# event log merges a repeat within 12 s, so each device is disabled once.
{
  echo "ZEL:CFG_2.0::"
  for k in 1 2 3 4 5 6; do
    echo "VARIABLEDEVICE:"
    for v in Var$k ActOut$k RegOut$k RegIn$k MixA$k MixB$k S${k}o1 S${k}o2 Fluid$k; do
      echo "-name \"$v\" -unit 81"
    done
    echo "-name \"Needle$k\" -unit 84"
    echo "PARAMETER:"
    for v in Var$k ActOut$k RegOut$k MixA$k MixB$k S${k}o1 S${k}o2 Fluid$k; do
      echo "-path \"$v/MaxVal\" -value 10"
    done
    echo "-path \"RegIn$k/MaxVal\" -value 100"
    echo "-path \"Digout$((k + 8))/DelayUp\" -value 0"
    echo "ACTUATOR:"
    echo "-name \"Act$k\" -use_output \"ActOut$k\" -unit 81"
    echo "REGULATOR:"
    echo "-name \"Reg$k\" -use_output \"RegOut$k\" -use_input \"RegIn$k\""
    echo "MIXER:"
    echo "-name \"Mix$k\" -use_compa \"MixA$k\" -use_compb \"MixB$k\""
    echo "SELECTOR:"
    echo "-name \"Sel$k\" -use_output \"S${k}o\""
    echo "APPLICATOR:"
    echo "-name \"Gun$k\" -use_needle \"Needle$k\" -use_fluid \"Fluid$k\""
  done
  # An applicator with an atomising air, for paint and air waiting at once.
  echo "VARIABLEDEVICE:"
  echo "-name \"Needle7\" -unit 84"
  for v in Fluid7 Air7; do echo "-name \"$v\" -unit 81"; done
  echo "PARAMETER:"
  for v in Fluid7 Air7; do echo "-path \"$v/MaxVal\" -value 10"; done
  echo "APPLICATOR:"
  echo "-name \"Gun7\" -use_needle \"Needle7\" -use_fluid \"Fluid7\" -use_atom \"Air7\""
  # Markers: a clamped write's warning 3214 follows the events looked for.
  echo "VARIABLEDEVICE:"
  for m in 1 2 3 4; do echo "-name \"Mark$m\" -unit 81"; done
  echo "PARAMETER:"
  for m in 1 2 3 4; do echo "-path \"Mark$m/MaxVal\" -value 1.5"; done
  echo "CFG_END"
} >"$work/drops.cfg"

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_TELNET_PORT=$tport
send "startqalserver"
send "cfg load drops.cfg"
wait_for "$out" "loading config file 'drops.cfg' ->" 30 alive || fail "configuration not loaded"
grep -qF "loading config file 'drops.cfg' -> created" "$out" || fail "configuration: $(grep -F drops.cfg "$out")"

cat >"$work/client.py" <<'PY'
import re, sys, time
from qalclient import Client, expect, text, tagged_real, tagged_number, cstr
from shellsession import Shell

qport, tport = int(sys.argv[1]), int(sys.argv[2])
qal = Client(qport, timeout=10)
DELAY = 3000
shell = Shell(tport, timeout=20)
PATHS = ["ws", "0/1", "0/2", "0/4", "1/1"]
# kind, device of set k, signal, its index, what it drives (no 3202 there).
KINDS = [
    ("variable", lambda k: "Var%d" % k, "SetPoint", 3, lambda k: []),
    ("actuator", lambda k: "Atom2" if k == 1 else "Act%d" % k, "SetPoint", 3,
     lambda k: ["Anout2"] if k == 1 else ["ActOut%d" % k]),
    ("regulator", lambda k: "Reg%d" % k, "SetPoint", 3, lambda k: ["RegOut%d" % k]),
    ("mixer", lambda k: "Mix%d" % k, "Value", 3, lambda k: ["MixA%d" % k, "MixB%d" % k]),
    ("selector", lambda k: "Sel%d" % k, "SetPoint", 3, lambda k: ["S%do1" % k, "S%do2" % k]),
    ("applicator", lambda k: "Gun%d" % k, "Fluid", 4, lambda k: ["Fluid%d" % k, "Needle%d" % k]),
    ("digital output", lambda k: "Digout%d" % (k + 8), "SetPoint", 3, lambda k: []),
]
VALUE = 4


def word(v):
    return list((v & 0xFFFF).to_bytes(2, "big"))


def stamp(delay_ms):
    # The node's real-time clock in 0.5 ms units, bit 0 set: valid.
    return ((time.time_ns() // 500000 + 2 * delay_ms) | 1) & 0xFFFF


def answer(body):
    msg = qal.exchange(body)
    return "done" if not msg[0] & 0x80 else "e%d" % (msg[1] if len(msg) > 1 else 5)


def handle(dev):
    r = qal.call([0xFF, 3, 4] + text(dev) + [0x08])
    i = cstr(r, 0)[1]
    return int.from_bytes(r[i:i + 2], "big")


def read(dev, index):
    r = qal.call([0, 0] + text(dev) + [index])
    return tagged_number(r, 0)[0] if len(r) else None


def timed_write(path, dev, sig, index):
    if path == "ws":
        return "$%d" % shell.line("zel %s ws %s %d %d" % (dev, sig, VALUE, DELAY))[1]
    body = {"0/1": [0, 1] + text(dev) + [index],
            "0/2": [0, 2] + word((handle(dev) & ~0x1F) | index),
            "0/4": [0, 4] + text(dev) + text(sig),
            "1/1": [1, 1] + word(handle(dev))}[path]
    return answer(body + tagged_real(VALUE) + word(stamp(DELAY)))


def devices(k):
    """(kind, device, signal, index, driven) of set k; command 1 writes a
    device's set point (signal 3): the applicator's is the needle, which
    takes no timed write that way, so it has no 1/1 case."""
    return [(kind, dev(k), sig, index, driven(k)) for (kind, dev, sig, index, driven) in KINDS
            if not (PATHS[k - 1:k] == ["1/1"] and index != 3)]


def prepare(devs):
    for (kind, dev, sig, index, driven) in devs:
        if kind == "selector":
            shell.line("zel %s ws DeviceNo 1 0" % dev)
        shell.line("zel %s ws Enable 1 0" % dev)
        shell.line("zel %s ws %s 0 0" % (dev, sig))
    for (kind, dev, sig, index, driven) in devs:
        expect(read(dev, index) == 0, "%s not at 0 before the case" % dev)


def disable(devs):
    for (kind, dev, sig, index, driven) in devs:
        out, code = shell.line("zel %s ws Enable 0 0" % dev)
        expect(code == 0, "disabling %s answered $%d" % (dev, code))


# What "zel elog" showed since the last log_3202: it keeps the latest 10
# events, so it is taken after each step that posts. seen: what the last
# log_3202 looked through.
log = ""
seen = ""


def drain():
    global log
    log += shell.line("zel elog")[0]


marks = 0


def log_3202(want):
    """The devices that event 3202 names in the log, once every device of
    want is among them and the warning 3214 of a marker write posted after
    them has come (or after 10 s)."""
    global log, marks, seen
    marks += 1
    mark = "Mark%d" % marks
    shell.line("zel %s ws SetPoint 2 0" % mark)
    deadline = time.time() + 10
    while True:
        drain()
        # A signal other than the set point is named as "<device>/<signal>".
        named = [n.split("/")[0] for n in re.findall(r"code=3202, arg1=([^,\r\n]+)", log)]
        marked = re.search(r"code=3214, arg1=%s\b" % mark, log) is not None
        if (set(want) <= set(named) and marked) or time.time() > deadline:
            seen = log
            log = ""
            return named
        time.sleep(0.2)


failures = []


def check(what, ok):
    print("%-70s %s" % (what, "ok" if ok else "FAIL"))
    if not ok:
        failures.append(what)


# ---- a disable with nothing waiting posts nothing
devs = devices(1)
prepare(devs)
shell.line("zel elog")
for d in devs:
    disable([d])
    drain()
named = log_3202([])
check("a disable with nothing waiting posts no 3202 (%s)" % " ".join(named), not named)

# ---- a disable drops the waiting write and says so, once, on every path
cases = [(PATHS[k - 1], d) for k in range(1, 6) for d in devices(k)]
for k in range(1, 6):
    prepare(devices(k))
shell.line("zel elog")
answers = {}
for (path, (kind, dev, sig, index, driven)) in cases:
    start = time.time()
    answers[dev] = timed_write(path, dev, sig, index)
    disable([(kind, dev, sig, index, driven)])
    expect(time.time() - start < DELAY / 2000.0, "the disable of %s came too late to test" % dev)
    drain()
time.sleep(DELAY / 1000.0 + 0.5)
drain()
landed = dict((d[1], read(d[1], d[3])) for (p, d) in cases)
for (path, d) in cases:
    shell.line("zel %s ws Enable 1 0" % d[1])
time.sleep(0.3)
again = dict((d[1], read(d[1], d[3])) for (p, d) in cases)
named = log_3202([d[1] for (p, d) in cases])
for (path, (kind, dev, sig, index, driven)) in cases:
    check("%-4s %-14s %-7s answered %-5s landed %s/%s, 3202 x%d, on what it drives x%d"
          % (path, kind, dev, answers[dev], landed[dev], again[dev], named.count(dev),
             sum(named.count(x) for x in driven)),
          answers[dev] in ("$0", "done") and landed[dev] == 0 and again[dev] == 0 and
          named.count(dev) == 1 and not any(x in named for x in driven))

# ---- a timed write to a disabled device is refused and says so
devs = devices(6)
prepare(devs)
disable(devs)
shell.line("zel elog")
refused = {}
for d in devs:
    refused[d[1]] = timed_write("0/4", d[1], d[2], d[3])
    drain()
time.sleep(DELAY / 1000.0 + 0.5)
for d in devs:
    shell.line("zel %s ws Enable 1 0" % d[1])
time.sleep(0.3)
named = log_3202([d[1] for d in devs])
for (kind, dev, sig, index, driven) in devs:
    v = read(dev, index)
    check("disabled %-14s %-7s answered %s, value %s, 3202 x%d" % (kind, dev, refused[dev], v, named.count(dev)),
          refused[dev] == "e1" and v == 0 and named.count(dev) == 1)

# ---- an applicator disabled with paint and air waiting: the air value
# that the kill's off takes the place of is dropped, and said as dropped
# (3202 on the applicator, once), not as overtaken (3200)
gun = ("applicator", "Gun7", "Fluid", 4, ["Needle7", "Fluid7", "Air7"])
prepare([gun])
shell.line("zel Gun7 ws Atom 0 0")
shell.line("zel elog")
codes = [shell.line("zel Gun7 ws %s %d %d" % (sig, v, d))[1] for (sig, v, d) in (("Fluid", 4, DELAY),
                                                                                   ("Atom", 5, DELAY + 500))]
disable([gun])
time.sleep(DELAY / 1000.0 + 1.0)
atom = tagged_number(qal.call([0, 3] + text("Gun7") + text("Atom")), 0)[0]
named = log_3202(["Gun7"])
overtaken = re.findall(r"code=3200, arg1=([^,\r\n]+)", seen)
check("applicator with paint and air waiting: answered %s, air %s, 3202 x%d, on its parts x%d, 3200 on %s"
      % (codes, atom, named.count("Gun7"), sum(named.count(x) for x in gun[4]), overtaken or "none"),
      codes == [0, 0] and atom == 0 and named.count("Gun7") == 1 and not any(x in named for x in gun[4])
      and not overtaken)

for f in failures:
    print("FAIL: " + f)
expect(not failures, "%d checks failed" % len(failures))
print("client done")
PY
run_client "$port" "$tport"
cat "$work/client.out"
echo "PASS: a disable that drops a waiting write posts 3202 once, naming the device, on every path"
exit 0
