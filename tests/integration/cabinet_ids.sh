#!/bin/sh
# The three-node cabinet keeps its message ids: nodes 5 and 6 mount node 1's
# share; node 5's mount is looked at every 2 s for half a minute, as the poll of
# watched files does (a file that is there, one that is not), while node 5
# also reaches node 6's shell and searches the network now and then. After
# that, "node N ver" from node 5 and from node 6 runs on every other node.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
dn_work cabinet_ids "$@"

make_share_root

cat >"$work/driver.py" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import expect, share_cabinet

mirt, work = sys.argv[2], sys.argv[3]
POLL_S = float(os.environ.get("ZEL_IT_CABINET_POLL_S", "30"))

n1, n5, n6 = share_cabinet(mirt, work, 13052, 13053)

there = os.path.join(n5.dir, "zeldata", "node5", "watched.txt")
missing = os.path.join(n5.dir, "zeldata", "node5", "missing.txt")
start, rounds, looks = time.monotonic(), 0, 0
while time.monotonic() - start < POLL_S:
    for p in (there, missing):
        try:
            os.stat(p)
            looks += 1
        except FileNotFoundError:
            looks += 1
    rounds += 1
    if rounds % 10 == 0:
        n5.command("node 6 ver", timeout=60)
    if rounds % 15 == 0:
        n5.command("who", timeout=60)
    time.sleep(2)
print("node 5's mount looked at %d times in %.0f s" % (looks, time.monotonic() - start))

# Each at the first try: a pipe being taken down or a claim left behind
# makes no open fail.
for src, dsts in ((n5, (1, 6)), (n6, (1, 5))):
    for m in dsts:
        out = src.command("node %d ver" % m, timeout=60)
        expect("ZEL version" in out and "\n$0\n" in out, "%s: node %d ver: %r" % (src.name, m, out))
for n in (n1, n5, n6):
    expect("Allocate message id failed" not in n.text(), "%s ran out of message ids" % n.name)
print("node N ver from nodes 5 and 6 runs on every other node")
print("driver done")
PY
run_mount_driver
kill_nodes
