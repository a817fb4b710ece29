#!/bin/sh
# A duplicate MAC id check request for node 1 that node 1 does not answer
# (node 1 missed it, or a foreign device probed its id while node 1 was
# busy) is no start of node 1, and nothing that node 6 does on node 1's
# share suffers: node 1 (zelapp-nalb) exports home/zeldata, node 6 mounts it
# over DeviceNet and reads a 6,000-line file from it with "ft get". During
# the read
#   (a) one check request for MAC 1 goes to node 6's port alone;
#   (b) node 1 is stopped (SIGSTOP) for 3 s and the check request goes to
#       every port of the bus;
# each time the read goes on to its end. And
#   (c) node 1 is stopped for 4 s while a foreign device runs a whole check
#       of MAC 1 (two requests a second apart, to every port): node 6 takes
#       that for node 1 coming on line anew, which costs it the read in
#       flight and nothing more, though node 1 still holds that read's
#       transfer.
# After each, ten loads of a configuration from the share must all succeed,
# the first within 2 s of a normal load; at the end a whole read too.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
make_work fostray
top=$(cd "$(dirname "$0")/../.." && pwd)

root="$work/nfsroot"
mkdir -p "$root/home/zeldata/node1" "$root/home/zeldata/node6" "$root/internal/firmware" || fail "export root"
: >"$root/home/zeldata/node1/autoexec.bat"
: >"$root/home/zeldata/node6/autoexec.bat"
printf 'ZEL:CFG_2.0::\nCFG_END\n' >"$root/home/zeldata/node6/c.cfg"
awk 'BEGIN { pad = sprintf("%080d", 0); for (i = 1; i <= 6000; i++) printf "line %05d of the file that node 6 reads from the share, %s\n", i, pad }' \
  >"$root/home/zeldata/node6/big.txt"

cat >"$work/driver.py" <<'PY'
import os, re, signal, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect, fuse_mounted

mirt, work, nalb = sys.argv[2], sys.argv[3], sys.argv[4]
# What a use may take beyond a normal one (three times that under
# ThreadSanitizer).
SLACK = 2.0 * (3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1)
LINES = 6000
bus = os.path.join(work, "bus")
can0 = os.path.join(bus, "can0")

n1 = Node(nalb, work, "n1", 1, 0x100001, bus, autoexec=False,
          more={"ZEL_SIM_NFS_ROOT": os.path.join(work, "nfsroot")})
expect(n1.wait_text("Init User Shell", 90), "n1: no console shell: %r" % n1.text()[-400:])
n6 = Node(mirt, work, "n6", 6, 0x100006, bus, autoexec=False)
expect(n6.wait_text("Init User Shell", 120), "n6: no console shell: %r" % n6.text()[-400:])
if not fuse_mounted(os.path.join(n6.dir, "zeldata")):
    print("SKIP: the device file system cannot mount here: %r" % n6.text()[-400:])
    sys.exit(0)

# A check request for MAC 1 from a device that is not node 1: id 0x407 + 8,
# port 0 (request), vendor 0x1234, serial 0xABCDEF; each case's device has
# a serial of its own, so that the requests of two cases are never taken
# for one device's check.
def check(serial):
    return struct.pack(">IB3x", 0x40F, 7) + bytes([0x00, 0x34, 0x12]) + struct.pack("<I", serial) + bytes(1)


CHECK = check(0xABCDEF)


def put_check(only=None):
    """The check request on the bus: to every port, or to the ports of
    process only."""
    out = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sent = 0
    for name in os.listdir(can0):
        if not name.endswith(".can") or (only is not None and not name.startswith("%d-" % only)):
            continue
        try:
            out.sendto(CHECK, os.path.join(can0, name))
            sent += 1
        except OSError:
            pass
    out.close()
    expect(sent > 0, "no port on the bus for the check request")


# The end of a command's answer: its result code and node 6's next prompt
# (a read cut short ends in the middle of a line).
END = re.compile(r"\$(-?\d+)\n6>")
LINE = 141   # bytes of a line of big.txt


class Answer:
    """Node 6's console output from the moment a line was written, read as
    it grows."""

    def __init__(self, line):
        self.at = os.path.getsize(n6.out)
        self.text = ""
        n6.proc.stdin.write((line + "\n").encode())
        n6.proc.stdin.flush()

    def more(self):
        with open(n6.out, "rb") as f:
            f.seek(self.at)
            chunk = f.read()
        self.at += len(chunk)
        self.text += chunk.decode(errors="replace")
        return self.text

    def ended(self):
        return END.search(self.more()[-300:]) is not None

    def wait(self, timeout):
        end = time.monotonic() + timeout
        while not self.ended() and time.monotonic() < end:
            time.sleep(0.02)
        expect(END.search(self.text), "node 6's command did not end: %r" % self.text[-300:])
        return self.text


def code_of(out):
    m = END.search(out)
    return m.group(1) if m else "?"


def run(line, timeout=60):
    """(seconds, output, result code) of a line on node 6's console."""
    t0 = time.monotonic()
    out = Answer(line).wait(timeout)
    return time.monotonic() - t0, out, code_of(out)


def read_lines(out):
    return sum(1 for l in out.splitlines() if l.startswith("line ") and l.endswith("0" * 80))


def load():
    took, out, code = run("cfg load c.cfg")
    return took, code == "0"


normal = max(load()[0] for _ in range(3))
print("normal load %.2f s" % normal)


def read_with(disturb):
    """Starts the read, disturbs it once a tenth of the file has come, and
    gives what the read answered."""
    a = Answer("ft get big.txt")
    end = time.monotonic() + 60
    while len(a.more()) < LINES // 10 * LINE and not a.ended() and time.monotonic() < end:
        time.sleep(0.02)
    disturb()
    out = a.wait(90)
    return "$%s after %d lines" % (code_of(out), read_lines(out))


def stray():
    put_check(only=n6.proc.pid)


def stop_n1():
    """Stops node 1 and waits until every thread of it has stopped (one that
    runs when the signal comes would still answer)."""
    os.kill(n1.proc.pid, signal.SIGSTOP)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        states = []
        for t in os.listdir("/proc/%d/task" % n1.proc.pid):
            try:
                with open("/proc/%d/task/%s/stat" % (n1.proc.pid, t)) as f:
                    states.append(f.read().rsplit(") ", 1)[1][:1])
            except OSError:
                pass
        if states and all(st in "Tt" for st in states):
            return
        time.sleep(0.005)
    expect(False, "node 1 did not stop")


def stopped():
    stop_n1()
    put_check()
    time.sleep(3)
    os.kill(n1.proc.pid, signal.SIGCONT)


def whole_check():
    # Node 6 takes this for node 1 coming on line anew; node 1 answers both
    # requests once it runs again.
    stop_n1()
    put_check()
    time.sleep(1)
    put_check()
    time.sleep(3)
    os.kill(n1.proc.pid, signal.SIGCONT)


CASES = (("(a) stray check request to node 6 alone", stray, True),
         ("(b) node 1 stopped 3 s, check request to every port", stopped, True),
         ("(c) node 1 stopped 4 s, a whole check (two requests 1 s apart) to every port", whole_check, False))
# ZEL_IT_FOSTRAY_CASES: the cases to run, by their letters (all by default).
chosen = os.environ.get("ZEL_IT_FOSTRAY_CASES", "abc")
failures = []
for number, (name, disturb, kept) in enumerate(CASES):
    if name[1] not in chosen:
        continue
    t0 = time.monotonic()
    CHECK = check(0xABCDEF + number)
    read = read_with(disturb)
    took = time.monotonic() - t0
    if kept and read != "$0 after %d lines" % LINES:
        failures.append("%s: the read in flight %s" % (name, read))
    after = [load() for _ in range(10)]
    print("%s: the read in flight %s (%.2f s); ten loads after (s): %s"
          % (name, read, took, " ".join("%.2f%s" % (t, "" if ok else "(FAILED)") for t, ok in after)))
    if not all(ok for _, ok in after):
        failures.append("%s: %d of ten loads failed" % (name, sum(1 for _, ok in after if not ok)))
    elif after[0][0] > normal + SLACK:
        failures.append("%s: the first load took %.2f s (normal %.2f s)" % (name, after[0][0], normal))
    expect(n1.alive(), "node 1 ended: %r" % n1.text()[-800:])
took, out, code = run("ft get big.txt", 120)
whole = "$%s, %d lines, %.2f s" % (code, read_lines(out), took)
print("a whole read at the end: %s" % whole)
if code != "0" or read_lines(out) != LINES:
    failures.append("the whole read at the end: %s" % whole)
expect(not failures, "; ".join(failures))
print("driver done")
PY
run_mount_driver "$nalb"
kill_nodes
echo "PASS: an unanswered check request for node 1 costs node 6 at most the request in flight"
exit 0
