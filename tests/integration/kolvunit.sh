#!/bin/sh
# The pressure-regulation unit "Kolv1" on port 2 of the running zelapp-mirt,
# against the simulated unit of tests/support/kolvpeer.py on the second
# controller's bus (its own directory, ZEL_SIM_CANBUS1_DIR): a configuration
# naming the unit's channels makes them (names with another port, another
# manager or a channel number outside the range make nothing); the unit
# comes up (initialise, version), the sensors and the supply pressure read
# as reported; a set value written through the shell or QAL (0/1) leaves in
# frame 353 within a few ms, in bar or psi by "US-Units"; frames of the
# wrong length, unknown codes and replies that do not repeat the request
# change no value and do not stop the link; a flood of error reports from a
# unit that answers late keeps each run of the unit job within its limit
# and still sets the channels up again; a silent unit takes the devices
# offline with event 3250 "conn lost: can2/Kolv1", and its return brings
# "conn up: can2/Kolv1" and the channels' initialisation without a restart;
# the idle link logs no controller error; a socket that never reads, bound
# on each bus, costs no overrun, no connection and no delay.
# zelapp-nalb makes the same manager: its unit comes up against the peer.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
make_work kolvunit
top=$(cd "$(dirname "$0")/../.." && pwd)
vendor=0

cat >"$work/driver.py" <<'PY'
import os, re, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
from kolvpeer import KolvPeer, SET_VALUES, WATCHDOG, CMD, words
from dnnode import Node, expect
from qalclient import Client, tagged_number, tagged_value, text

mirt, work, nalb = sys.argv[2], sys.argv[3], os.environ["KOLV_NALB"]
QAL_PORT = 47000 + os.getpid() % 1000
slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1
bus1 = os.path.join(work, "bus1")
peer = KolvPeer(bus1)
node = Node(mirt, work, "n5", 5, 0x500005, os.path.join(work, "bus"),
            more={"ZEL_SIM_CANBUS1_DIR": bus1, "ZEL_QAL_PORT": str(QAL_PORT),
                  "ZEL_QAL_MCAST_PORT": str(QAL_PORT + 1)})


def wait(cond, timeout, step=0.1):
    end = time.monotonic() + timeout * slow
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return False


qal = Client(QAL_PORT, timeout=2)


def read(dev, sig):
    """Signal sig of dev through QAL 0/0; None when refused."""
    msg = qal.exchange([0, 0] + text(dev) + [sig])
    if msg[0] & 0x80 or len(msg) < 2:
        return None
    return tagged_number(msg[1:], 0)[0]


def write(dev, sig, value):
    """Signal sig of dev through QAL 0/1; True when taken."""
    msg = qal.exchange([0, 1] + text(dev) + [sig] + tagged_value(value))
    return not msg[0] & 0x80


def set_frame(channel, raw, start, timeout=2):
    """The first frame 353 after index start whose word of channel (0..2)
    is raw."""
    return peer.wait_frame(lambda i, d: i == SET_VALUES and len(d) == 6 and
                           struct.unpack("<H", d[2 * channel:2 * channel + 2])[0] == raw, timeout * slow, start)


def close(a, b):
    return a is not None and abs(a - b) < 1e-6


def write_leaves(dev, channel, value, raw):
    """Writes signal 3 of dev through QAL; the ms from the node's answer
    (the write taken) to the frame 353 whose word of channel is raw, None
    without such a frame. The answer is timed when the test has read it, so
    that a test held up by a busy host shortens the figure, never lengthens
    it: the figure is the node's."""
    start = peer.mark()
    expect(write(dev, 3, value), "QAL 0/1 write of %s refused" % dev)
    answered = time.monotonic()
    f = set_frame(channel, raw, start)
    return None if f is None else (f[0] - answered) * 1000


# The time limits of the job levels (ms), as the node checks them.
LEVEL_LIMITS = {"AlarmJobHi": 5, "AlarmJobMed": 200, "AlarmJobLo": 4000}


def queue_waits():
    """ms that each job level's thread of the node has waited for a CPU
    while it could run, by level."""
    waits = {}
    tasks = "/proc/%d/task" % node.proc.pid
    for tid in os.listdir(tasks):
        try:
            with open(os.path.join(tasks, tid, "comm")) as f:
                name = f.read().strip()
            if name in LEVEL_LIMITS:
                with open(os.path.join(tasks, tid, "schedstat")) as f:
                    waits[name] = int(f.read().split()[1]) / 1e6
        except (OSError, IndexError, ValueError):
            pass
    return waits


def node_overruns(log, waits_before, pattern="Runtime Profiling"):
    """The lines of log on job runs over their level's limit (those with
    pattern), but for the time the host took: a level whose runs overran
    by no more in all than its thread waited for a CPU since waits_before
    (queue_waits) was held up by a busy host, not slowed by the node; time
    a run spent running or blocked is the node's."""
    waits = queue_waits()
    runs = []
    for line in log.splitlines():
        if pattern in line:
            m = re.search(r"Timeout : (\w+) : .* : (\d+)\s*$", line)
            runs.append((line, m.group(1) if m else None, int(m.group(2)) if m else 0))
    excess = {}
    for _, level, ms in runs:
        if level in LEVEL_LIMITS:
            excess[level] = excess.get(level, 0) + ms - LEVEL_LIMITS[level]

    def held(level):
        return waits.get(level, 0) - waits_before.get(level, waits.get(level, 0))
    return [line for line, level, _ in runs if level not in LEVEL_LIMITS or excess[level] > held(level)]


UNIT = "can2/Kolv1"
try:
    node.wait_shell()
    node.command("startqalserver")
    node.command("log o")
    with open(os.path.join(node.dir, "kolv.cfg"), "w") as f:
        f.write('''ZEL:CFG_2.0::
PARAMETER:
-path "can2/Kolv1/IP1/Silent" -value 0
-path "Kolv1/IP2/Silent" -value 0
-path "CAN2/KOLV1/IP3/ZeroOutput" -value 0.5
-path "can2/Kolv1/PS1/MinVal" -value 0
-path "can2/Kolv1/PS3/MinVal" -value 0
-path "can2/Kolv1/DPS1/MinVal" -value 0
-path "can2/Kolv1/DPS3/Silent" -value 0
-path "can2/Kolv1/IP4/Silent" -value 0
-path "can2/Kolv1/IP0/Silent" -value 0
-path "can3/Kolv1/IP1/Silent" -value 0
-path "can70000/Kolv1/IP1/Silent" -value 0
-path "can2/Kolv12/IP1/Silent" -value 0
CFG_END
''')
    node.command("cfg load kolv.cfg")
    listing = node.command("zel ld")
    for d in ("IP1", "IP2", "IP3", "PS1", "PS3", "DPS1"):
        expect(" -%s/%s " % (UNIT, d) in listing + " ", "%s/%s not made: %r" % (UNIT, d, listing))
    for bad in ("DPS3", "IP4", "IP0", "can3/", "can70000", "Kolv12"):
        expect(bad not in listing, "a name outside the ranges made %s: %r" % (bad, listing))
    print("devices made, bad names refused")

    expect(wait(lambda: read(UNIT, 2) == 1, 20), "the unit does not come up: %r" % node.text()[-1500:])
    # The channels take set values once they are set up (status 0).
    for n in (1, 2, 3):
        expect(wait(lambda: read("%s/IP%d" % (UNIT, n), 0) == 0, 5),
               "IP%d not set up: status %r" % (n, read("%s/IP%d" % (UNIT, n), 0)))
    # The pressures come with the unit's next reports after it is up.
    for dev, sig, want, what in ((UNIT, 4, 6.0, "SupplyPress"), (UNIT, 3, 1.0, "RefPres"),
                                 (UNIT, 5, 25.3, "BoardTemp"), (UNIT + "/PS3", 3, 2.7, "PS3"),
                                 (UNIT + "/DPS1", 3, 0.12, "DPS1")):
        expect(wait(lambda: close(read(dev, sig), want), 3), "%s %r" % (what, read(dev, sig)))
    expect(close(read(UNIT, 128 + 4), 2.015), "Version %r" % read(UNIT, 128 + 4))
    expect(wait(lambda: any(i == WATCHDOG for _, i, _ in peer.received()), 2), "no watchdog frame")
    print("unit up: supply 6.0 bar, PS3 2.7 bar, DPS1 0.12 bar, version 2.015")

    # Set values: through the shell, then through QAL.
    start = peer.mark()
    t0 = time.monotonic()
    out = node.command("zel can2/Kolv1/IP1 ws SetPoint 2.5 0")
    expect("$0" in out, "IP1 ws SetPoint: %r" % out)
    f = set_frame(0, 2500, start)
    expect(f is not None, "no frame 353 with 2500 mbar for IP1 after the shell write")
    shell_ms = (f[0] - t0) * 1000
    expect(shell_ms < 500 * slow, "frame 353 came %.0f ms after the shell line" % shell_ms)
    delays = []
    for value, raw in ((3.25, 3250), (1.5, 1500), (4.0, 4000)):
        delays.append(write_leaves(UNIT + "/IP2", 1, value, raw))
        expect(delays[-1] is not None, "no frame 353 with %d for IP2" % raw)
    expect(close(read(UNIT + "/IP2", 3), 4.0), "IP2 reads %r" % read(UNIT + "/IP2", 3))
    expect(max(delays) < 100 * slow, "frame 353 after a QAL write took %s ms after the answer" % delays)
    # Signal 3 is the set point and 6 the raw value, as for every output.
    listing = node.command("zel can2/Kolv1/IP1 ws")
    expect(re.search(r"\b3\) SetPoint\s*: 2\.5", listing) and re.search(r"\b6\) RawVal\s*: 2\.5", listing)
           and "SetValue" not in listing, "IP1 signal names: %r" % listing)
    print("set values: shell %.1f ms to frame 353, QAL %s ms from the answer"
          % (shell_ms, ", ".join("%.1f" % d for d in delays)))

    # US units: psi on the wire as mbar.
    expect(write(UNIT, 128 + 3, 1), "US-Units refused")
    start = peer.mark()
    expect(write(UNIT + "/IP1", 3, 30), "IP1 write in psi refused")
    expect(set_frame(0, 2068, start) is not None, "30 psi did not leave as 2068 mbar")
    expect(close(read(UNIT + "/PS1", 3), 2500 / 68.94757), "PS1 in psi %r" % read(UNIT + "/PS1", 3))
    expect(write(UNIT, 128 + 3, 0), "US-Units back refused")
    start = peer.mark()
    expect(write(UNIT + "/IP1", 3, 2), "IP1 write in bar refused")
    expect(set_frame(0, 2000, start) is not None, "2 bar did not leave as 2000 mbar")
    print("US-Units: 30 psi left as 2068 mbar, 2 bar as 2000 mbar")

    # Bad frames change nothing and do not stop the link.
    for kind in ("length", "unknown", "noecho"):
        peer.misbehave = kind
        time.sleep(0.6)
        ps1 = read(UNIT + "/PS1", 3)
        expect(close(ps1, 2.5), "%s: PS1 reads %r" % (kind, ps1))
        expect(close(read(UNIT, 4), 6.0), "%s: SupplyPress %r" % (kind, read(UNIT, 4)))
        expect(read(UNIT, 2) == 1, "%s: the unit went offline" % kind)
        if kind == "noecho":
            temp = read(UNIT, 5)
            expect(temp is None, "a reply that does not repeat the request was taken: %r" % temp)
            expect(close(read(UNIT + "/IP1", 8), 0.0), "Pilot without a valid reply %r" % read(UNIT + "/IP1", 8))
        else:
            # A command whose reply comes later than its wait is a failed
            # read, here as on the bus; the next one is answered.
            expect(wait(lambda: close(read(UNIT, 5), 25.3), 1), "%s: BoardTemp %r" % (kind, read(UNIT, 5)))
    peer.misbehave = None
    expect(wait(lambda: close(read(UNIT, 5), 25.3), 2), "commands do not work again")
    expect(close(read(UNIT + "/IP1", 8), 4.0), "Pilot %r" % read(UNIT + "/IP1", 8))
    print("bad frames: no value changed, link kept")

    # An error report: events, the acknowledgement of its six bytes, and
    # the channel with an init error set up again.
    start = peer.mark()
    peer.send_errors(1 << 12, (0x10, 0, 0))
    expect(node.wait_event("ref sensor def", 5), "no event 3264 for unit error 12")
    expect(node.wait_event("init error", 5), "no event 3264 for the channel's init error")
    ack = peer.wait_frame(lambda i, d: i == CMD and d[:2] == b"\x21\x24", 3 * slow, start)
    expect(ack is not None and ack[2][2:] == bytes([0, 0x10, 0, 0x10, 0, 0]), "errors acknowledged with %r" % (ack,))
    expect(peer.wait_frame(lambda i, d: i == CMD and d[:3] == bytes([0x10, 0x0A, 0]), 3 * slow, start) is not None,
           "IP1 not set up again after its init error")
    expect(wait(lambda: read(UNIT, 11) == 0, 3), "ErrState stays %r" % read(UNIT, 11))
    # A supply below "MinVal" (5 bar): event 3208 on the unit's SupplyPress.
    peer.supply = 5500
    expect(node.wait_event("code=3208, arg1=can2/Kolv1", 5), "no supply-low event")
    peer.supply = 7000
    expect(wait(lambda: close(read(UNIT, 4), 6.0), 3), "supply not back")
    print("error report acknowledged, channel set up again; low supply reported")

    # A flood of error reports (unit bits, CAN registers, an init error on
    # every channel) while the unit answers each command 20 ms late: the
    # unit job keeps each run within its level's 200 ms, but for the time a
    # busy host kept its thread from a CPU (a run that sent
    # every acknowledgement and set-up took 250 ms and more), and still
    # acknowledges and sets every channel up again. Under ThreadSanitizer
    # the program's own pace decides the run times: they are not checked.
    log_from = len(node.text())
    waits = queue_waits()
    start = peer.mark()
    peer.reply_delay = 0.020
    end = time.monotonic() + 3
    while time.monotonic() < end:
        peer.send_errors(0x3FFF, (0x10, 0x10, 0x10))
        peer.send(130, [1, 0, 2, 0, 3, 0, 4, 0])
        time.sleep(0.005)
    peer.reply_delay = 0.0
    expect(wait(lambda: read(UNIT, 11) == 0, 5), "ErrState stays %r after the flood" % read(UNIT, 11))
    for ch in range(3):
        expect(peer.wait_frame(lambda i, d: i == CMD and d[:3] == bytes([0x10, 0x0A, ch]), 3 * slow, start)
               is not None, "channel %d not set up again in the flood" % (ch + 1))
        expect(wait(lambda: read("%s/IP%d" % (UNIT, ch + 1), 0) == 0, 5), "IP%d keeps a status after the flood" % (ch + 1))
    acks = [d for _, i, d in peer.received(start) if i == CMD and d[:2] in (b"\x21\x24", b"\x23\x24")]
    expect(acks, "no acknowledgement in the flood")
    overruns = node_overruns(node.text()[log_from:], waits, "Timeout : AlarmJobMed : Kolv")
    expect(not overruns or slow != 1, "the unit job overran its level's limit: %r" % overruns[:5])
    print("error flood: %d acknowledgements, every channel set up again, no overrun" % len(acks))

    # The unit falls silent and comes back.
    node.drop_events()
    log_from = len(node.text())
    peer.silent = True
    expect(node.wait_event("conn lost: can2/Kolv1", 10), "no event 3250 conn lost: %r" % node.text()[-1500:])
    expect(read(UNIT, 2) == 0, "the unit still reads connected")
    time.sleep(2)
    quiet = node.text()[log_from:]
    expect("Can#" not in quiet, "the idle link logged: %r" % quiet[-800:])
    back = peer.mark()
    peer.silent = False
    expect(node.wait_event("conn up: can2/Kolv1", 15), "no event 3250 conn up: %r" % node.text()[-1500:])
    expect(wait(lambda: read(UNIT, 2) == 1, 5), "the unit does not read connected again")
    # Each channel is set up again: regulation mode, integration mode, init
    # status, then 0 and off.
    for ch in range(3):
        expect(peer.wait_frame(lambda i, d: i == CMD and d[:3] == bytes([0x10, 0x0A, ch]), 3 * slow, back) is not None,
               "channel %d not initialised again" % (ch + 1))
    expect(set_frame(0, 0xFFFF, back) is not None, "IP1 not switched off in its initialisation: IP1 words %s" %
           ["%04x" % struct.unpack("<H", d[:2])[0] for _, i, d in peer.received(back) if i == SET_VALUES])
    expect(wait(lambda: read(UNIT + "/IP1", 0) == 0, 5), "IP1 keeps a status after the return: %r" % read(UNIT + "/IP1", 0))
    start = peer.mark()
    expect(write(UNIT + "/IP1", 3, 2.25), "IP1 write after the return refused")
    expect(set_frame(0, 2250, start) is not None, "no frame 353 after the return")
    expect(node.alive(), "the program ended")
    print("silent unit: conn lost, conn up and the channels set up again without a restart")

    # A receiver that hangs: a socket bound on each bus next to the node and
    # never read. The node and the unit lose the frames for it and go on:
    # in 5 s no job overruns its level's limit but for the time a busy host
    # kept its thread from a CPU (the unit job did, 200 to 400 ms, while
    # each frame waited for the full queue), the unit stays connected and a
    # set value still leaves at once.
    node.drop_events()
    log_from = len(node.text())
    waits = queue_waits()
    hung = []
    for d in (bus1, os.path.join(work, "bus", "can0")):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(os.path.join(d, "hung-%d.can" % os.getpid()))
        hung.append(s)
    time.sleep(5)
    hung_ms = write_leaves(UNIT + "/IP2", 1, 1.75, 1750)
    log = node.text()[log_from:]
    overruns = node_overruns(log, waits)
    expect(not overruns or slow != 1, "%d overruns next to a hung receiver: %r (waited for a CPU, ms: %s)"
           % (len(overruns), overruns[:5], {k: round(v - waits.get(k, v)) for k, v in queue_waits().items()}))
    expect("conn lost" not in log and read(UNIT, 2) == 1, "the unit lost its connection: %r" % log[-1500:])
    expect(hung_ms is not None, "no frame 353 next to a hung receiver")
    expect(hung_ms < 100 * slow, "frame 353 next to a hung receiver took %.0f ms after the answer" % hung_ms)
    for s in hung:
        os.unlink(s.getsockname())
        s.close()
    print("a hung receiver on each bus: %d overruns (job levels waited for a CPU %s ms), unit connected, "
          "frame 353 %.1f ms after the answer"
          % (len(overruns), {k: round(v - waits.get(k, v)) for k, v in queue_waits().items()}, hung_ms))

    # The node itself stopped (as in a debugger) until its queue on the
    # second bus is full and frames are lost (however deep the queue is):
    # the unit goes on sending; the frames the node's full queue could not
    # take are counted as its controller's overrun, and the node, continued,
    # has the unit.
    import glob
    import signal
    node.command("can clear")

    from simbus import lost_count

    def lost_on_bus1():
        return sum(lost_count(f) or 0 for f in glob.glob(os.path.join(bus1, "*.lost")))
    lost0 = lost_on_bus1()
    os.kill(node.proc.pid, signal.SIGSTOP)
    stopped = time.monotonic()
    wait(lambda: lost_on_bus1() > lost0, 30)
    time.sleep(0.5)
    stopped = time.monotonic() - stopped
    os.kill(node.proc.pid, signal.SIGCONT)
    stat = node.command("can stat")
    m = re.search(r"'can1':\n(?:\t.*\n)*?\t\tOverflow count  : (\d+)", stat)
    expect(m and int(m.group(1)) > 0, "no overrun counted on can1: %r" % stat)
    expect(wait(lambda: read(UNIT, 2) == 1, 15), "the unit is not connected after the stop")
    start = peer.mark()
    expect(write(UNIT + "/IP2", 3, 1.25), "IP2 write after the stop refused")
    expect(set_frame(1, 1250, start) is not None, "no frame 353 after the stop")
    print("node stopped %.1f s: %s frames lost counted on can1, unit connected again" % (stopped, m.group(1)))
    node.stop()

    # The second program's manager of the same name and port.
    second = Node(nalb, work, "nalb", 5, 0x500006, os.path.join(work, "bus"),
                  more={"ZEL_SIM_CANBUS1_DIR": bus1})
    try:
        second.wait_shell()
        with open(os.path.join(second.dir, "kolv.cfg"), "w") as f:
            f.write('ZEL:CFG_2.0::\nPARAMETER:\n-path "can2/Kolv1/IP1/Silent" -value 0\nCFG_END\n')
        second.command("cfg load kolv.cfg")
        expect(wait(lambda: "Connect         : true" in second.command("zel can2/Kolv1 ws"), 20),
               "zelapp-nalb: the unit does not come up: %r" % second.text()[-1500:])
        print("zelapp-nalb: Kolv1 on port 2 up")
    finally:
        second.stop()
finally:
    peer.close()
    node.stop()
print("kolv done")
PY

KOLV_NALB=$nalb run_driver "kolv done"
echo "PASS: the pressure-regulation unit on the second controller"
exit 0
