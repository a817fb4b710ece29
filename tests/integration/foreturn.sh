#!/bin/sh
# A node that works in node 1's share goes on at once when node 1 comes
# back: node 1 (zelapp-nalb) serves the export's home/zeldata as the
# cabinet's node 1 does, node 6 mounts it over DeviceNet and loads a
# configuration from it. Node 1 is killed (SIGKILL) and started again; 2 s
# after its shell is up, node 6's first load from the share must take at
# most 2 s more than a load before (node 6's stale explicit connection to
# node 1 must not hold the request for its reply time-out).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
make_work foreturn
top=$(cd "$(dirname "$0")/../.." && pwd)

root="$work/nfsroot"
mkdir -p "$root/home/zeldata/node1" "$root/home/zeldata/node6" "$root/internal/firmware" || fail "export root"
: >"$root/home/zeldata/node1/autoexec.bat"
: >"$root/home/zeldata/node6/autoexec.bat"
printf 'ZEL:CFG_2.0::\nCFG_END\n' >"$root/home/zeldata/node6/c.cfg"

cat >"$work/driver.py" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect, fuse_mounted

mirt, work, nalb = sys.argv[2], sys.argv[3], sys.argv[4]
RUNS = int(os.environ.get("ZEL_IT_FORETURN_RUNS", "2"))
# What a use may take beyond a normal one (three times that under
# ThreadSanitizer): far below the connection's 15 s time-out.
SLACK = 2.0 * (3 if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ else 1)
bus = os.path.join(work, "bus")

n1 = Node(nalb, work, "n1", 1, 0x100001, bus, autoexec=False,
          more={"ZEL_SIM_NFS_ROOT": os.path.join(work, "nfsroot")})
expect(n1.wait_text("Init User Shell", 90), "n1: no console shell: %r" % n1.text()[-400:])
n6 = Node(mirt, work, "n6", 6, 0x100006, bus, autoexec=False)
expect(n6.wait_text("Init User Shell", 120), "n6: no console shell: %r" % n6.text()[-400:])
if not fuse_mounted(os.path.join(n6.dir, "zeldata")):
    print("SKIP: the device file system cannot mount here: %r" % n6.text()[-400:])
    sys.exit(0)


def load():
    """Seconds that node 6's console takes for a load from the share."""
    t0 = time.monotonic()
    out = n6.command("cfg load c.cfg", timeout=60)
    took = time.monotonic() - t0
    expect("\n$0\n" in out, "n6: cfg load failed: %r" % out)
    return took


normal = max(load() for _ in range(3))
print("normal load: %.2f s" % normal)
firsts = []
for run in range(RUNS):
    n1.restart()
    expect(n1.wait_text("Init User Shell", 90), "n1 not up again: %r" % n1.text()[-1200:])
    time.sleep(2)
    first = load()
    firsts.append(first)
    after = load()
    print("run %d: first load after node 1 came back %.2f s, the next %.2f s" % (run + 1, first, after))
for first in firsts:
    expect(first <= normal + SLACK, "first load after node 1 came back took %.2f s (normal %.2f s)" % (first, normal))

# A load that node 6 starts while node 1 is away waits for its reply; once
# node 1 is back, the wait ends (the load answers, done or refused), not
# the connection's time-out after the request.
n1.stop()
start = len(n6.text())
asked = time.monotonic()
n6.proc.stdin.write(b"cfg load c.cfg\n")
n6.proc.stdin.flush()
time.sleep(1)
n1.runs += 1
os.replace(n1.out, "%s.%d" % (n1.out, n1.runs))
n1._start()
expect(n1.wait_text("Init User Shell", 90), "n1 not up again: %r" % n1.text()[-1200:])
up = time.monotonic()
while not Node.RESULT.search(n6.text()[start:]) and time.monotonic() < up + 30:
    time.sleep(0.05)
waited = time.monotonic() - up
print("a load waiting while node 1 was away answered %.2f s after it was asked, %.2f s after node 1's shell "
      "was up: %r" % (time.monotonic() - asked, waited, n6.text()[start:].strip()[-80:]))
expect(waited <= normal + SLACK, "the waiting load answered %.2f s after node 1's shell was up" % waited)
print("next load %.2f s" % load())
print("driver done")
PY
run_mount_driver "$nalb"
kill_nodes
echo "PASS: node 6's first use of the share after node 1 came back takes no reply time-out"
exit 0
