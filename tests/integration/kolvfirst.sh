#!/bin/sh
# The pressure-regulation unit "Kolv1" comes on line whichever of its
# devices is looked up first: each row starts its own zelapp-mirt with its
# own simulated unit (tests/support/kolvpeer.py) on the second controller's
# bus and looks up one set of devices (a configuration as the README shows
# it, or QAL 258/4); "Connect" of the unit and of every device looked up
# must read true within the unit's start-up time (5 s for the reset the
# program gives the unit, and a margin), and the values must come in. The
# rows run side by side; each prints the time from its look-up to
# "Connect" true. The rows run zelapp-mirt, the last one zelapp-nalb.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
make_work kolvfirst
top=$(cd "$(dirname "$0")/../.." && pwd)
vendor=0

cat >"$work/driver.py" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
from kolvpeer import KolvPeer, CMD
from dnnode import Node, expect
from qalclient import Client, command, tagged_number, text

mirt, work, nalb = sys.argv[2], sys.argv[3], os.environ["KOLV_NALB"]
slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1
# The program resets the unit and gives it 5 s before it listens; the rest
# is the margin of a loaded machine.
LIMIT = 7.0 * slow
UNIT = "can2/Kolv1"
HEAD, END = "ZEL:CFG_2.0::\n", "CFG_END\n"
SENSOR = 'SENSOR:\n-name "Pres1" -use_input "%s/PS1"\n' % UNIT
ACTUATOR = 'ACTUATOR:\n-name "Ip1" -use_output "%s/IP1"\n' % UNIT

# name; the look-ups, each a delay after the first and either a
# configuration or ("qal", name) for 258/4; what must then read: (device,
# signal, value). A channel IP<n> must also have been set up on the bus (its
# init status asked), since its status carries the actuator's ownership.
PS1 = [(UNIT + "/PS1", 2, 1), (UNIT + "/PS1", 3, 2.5)]
IP1 = [(UNIT + "/IP1", 2, 1), (UNIT + "/IP1", 8, 4.0)]
ROWS = [
    ("PS1 alone (SENSOR)", [(0, HEAD + SENSOR + END)], PS1),
    ("IP1 alone (ACTUATOR)", [(0, HEAD + ACTUATOR + END)], IP1),
    ("PS1, IP1 2 s later", [(0, HEAD + SENSOR + END), (2, HEAD + ACTUATOR + END)], PS1 + IP1),
    ("IP1, PS1 2 s later", [(0, HEAD + ACTUATOR + END), (2, HEAD + SENSOR + END)], IP1 + PS1),
    ("DPS1 alone (QAL 258/4)", [(0, ("qal", UNIT + "/DPS1"))], [(UNIT + "/DPS1", 2, 1), (UNIT + "/DPS1", 3, 0.12)]),
    ("the unit alone (PARAMETER)", [(0, HEAD + 'PARAMETER:\n-path "%s/MinVal" -value 0\n' % UNIT + END)],
     [(UNIT, 4, 6.0)]),
    ("zelapp-nalb: PS1 alone", [(0, HEAD + SENSOR + END)], PS1),
]


def read(qal, dev, sig):
    """Signal sig of dev through QAL 0/0; None when refused."""
    msg = qal.exchange([0, 0] + text(dev) + [sig])
    if msg[0] & 0x80 or len(msg) < 2:
        return None
    return tagged_number(msg[1:], 0)[0]


class Row:
    def __init__(self, i, name, steps, checks):
        self.name, self.steps, self.checks = name, list(steps), checks
        port = 47000 + (os.getpid() % 200) * 4 + i * 800
        bus1 = os.path.join(work, "bus1-%d" % i)
        self.peer = KolvPeer(bus1)
        self.program = nalb if name.startswith("zelapp-nalb") else mirt
        self.node = Node(self.program, work, "n%d" % i, 5, 0x500010 + i, os.path.join(work, "bus%d" % i),
                         more={"ZEL_SIM_CANBUS1_DIR": bus1, "ZEL_QAL_PORT": str(port),
                               "ZEL_QAL_MCAST_PORT": str(port + 1)})
        self.qal = Client(port, timeout=2)
        self.t0 = None
        self.connect = None    # seconds from the first look-up to Connect true
        self.values = None     # seconds from the first look-up to every value read

    def prepare(self):
        self.node.wait_shell()
        # zelapp-nalb starts its QAL server itself.
        if self.program == mirt:
            self.node.command("startqalserver")

    def look_up(self, now):
        """Takes the look-ups that are due."""
        if self.t0 is None:
            self.t0 = now
        while self.steps and self.steps[0][0] <= now - self.t0:
            lookup = self.steps.pop(0)[1]
            if lookup[0] == "qal":
                reply = self.qal.exchange(command(258) + [4] + text(lookup[1]) + [0])
                expect(not reply[0] & 0x80, "%s: 258/4 refused: %s" % (self.name, reply.hex()))
                continue
            with open(os.path.join(self.node.dir, "first.cfg"), "w") as f:
                f.write(lookup)
            out = self.node.command("cfg load first.cfg")
            expect("$0" in out and "created 0 " not in out, "%s: cfg load: %r" % (self.name, out))

    def poll(self, now):
        devices = {UNIT} | {d for d, _, _ in self.checks}
        if self.connect is None and all(read(self.qal, d, 2) == 1 for d in devices):
            self.connect = now - self.t0
        if self.values is None and all(
                (lambda v: v is not None and abs(v - want) < 1e-6)(read(self.qal, d, s)) for d, s, want in self.checks) \
                and all(self.set_up(d) for d, _, _ in self.checks if "/IP" in d):
            self.values = now - self.t0

    def set_up(self, dev):
        ch = int(dev[-1]) - 1
        return any(i == CMD and d[:3] == bytes([0x10, 0x0A, ch]) for _, i, d in self.peer.received())

    def done(self):
        return not self.steps and self.connect is not None and self.values is not None

    def close(self):
        self.node.stop()
        self.peer.close()


rows = []
try:
    rows = [Row(i, *r) for i, r in enumerate(ROWS)]
    for r in rows:
        r.prepare()
    end = time.monotonic() + LIMIT + 2 * slow
    while time.monotonic() < end and not all(r.done() for r in rows):
        for r in rows:
            r.look_up(time.monotonic())
            if not r.done():
                r.poll(time.monotonic())
        time.sleep(0.05)
    failed = []
    for r in rows:
        late = r.connect is None or r.values is None or max(r.connect, r.values) > LIMIT
        print("%-28s Connect true after %s, values after %s%s" % (
            r.name, "%.2f s" % r.connect if r.connect is not None else "never",
            "%.2f s" % r.values if r.values is not None else "never", "  LATE" if late else ""))
        if late:
            failed.append(r.name)
    for r in rows:
        if r.name in failed:
            print("--- %s: %s" % (r.name, [(d, s, read(r.qal, d, s)) for d, s, _ in r.checks]))
    expect(not failed, "not on line within %.0f s: %s" % (LIMIT, ", ".join(failed)))
finally:
    for r in rows:
        r.close()
print("kolvfirst done")
PY

KOLV_NALB=$nalb run_driver "kolvfirst done"
echo "PASS: the pressure unit comes on line whichever device is looked up first"
exit 0
