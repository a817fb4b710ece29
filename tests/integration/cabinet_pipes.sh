#!/bin/sh
# "node N ver" between the boards of the three-node cabinet is never refused
# while the mount is in use: nodes 5 and 6 mount node 1's share, node 5's
# mount is looked at all the time, and node 5 runs "node 6 ver" again and
# again (now while its last pipe to node 6 is kept, now while that pipe is
# being taken down), with node 6 running "node 5 ver" in between. Every call
# must give the remote version at the first try.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
dn_work cabinet_pipes "$@"

make_share_root

cat >"$work/driver.py" <<'PY'
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
from dnnode import expect, share_cabinet

mirt, work = sys.argv[2], sys.argv[3]
CALLS = int(os.environ.get("ZEL_IT_PIPE_CALLS", "24"))

n1, n5, n6 = share_cabinet(mirt, work, 13080, 13081)

# The mount stays in use the whole time.
stop, looks = threading.Event(), [0]
def look():
    p = os.path.join(n5.dir, "zeldata", "node5", "watched.txt")
    while not stop.is_set():
        try:
            os.stat(p)
        except OSError:
            pass
        looks[0] += 1
        stop.wait(0.5)
looker = threading.Thread(target=look, daemon=True)
looker.start()

# Gaps after each call: within the kept pipe's second, right as it is taken
# down, and after it is gone.
GAPS = (0.2, 1.0, 1.2, 2.5)
OPEN_FAILED = ("error open com to", "not found", "is busy")
calls = refused = 0
start = time.monotonic()
for i in range(CALLS):
    src, dst = (n6, 5) if i % 6 == 5 else (n5, 6)
    out = src.command("node %d ver" % dst, timeout=60)
    calls += 1
    if any(t in out for t in OPEN_FAILED) or "ZEL version" not in out or "\n$0\n" not in out:
        refused += 1
        print("%s: node %d ver (call %d): %r" % (src.name, dst, i, out.strip()))
    time.sleep(GAPS[i % len(GAPS)])
stop.set()
looker.join()
print("node N ver refused %d of %d (%.0f s; the mount looked at %d times)" %
      (refused, calls, time.monotonic() - start, looks[0]))
expect(refused == 0, "node N ver refused %d of %d" % (refused, calls))
for n in (n1, n5, n6):
    expect("Allocate message id failed" not in n.text(), "%s ran out of message ids" % n.name)
print("driver done")
PY
run_mount_driver
kill_nodes
