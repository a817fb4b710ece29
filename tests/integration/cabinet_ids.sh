#!/bin/sh
# The three-node cabinet keeps its message ids: nodes 5 and 6 mount node 1's
# share; node 5's mount is looked at every 2 s for half a minute, as the poll of
# watched files does (a file that is there, one that is not), while node 5
# also reaches node 6's shell and searches the network now and then. After
# that, "node N ver" from node 5 and from node 6 runs on every other node.
# Then node 1, and node 6 with the helpers of its mounts, are killed and
# started again: node 1 mounts the export again and serves it, node 6 comes
# up from its share.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
dn_work cabinet_ids "$@"

make_share_root

cat >"$work/driver.py" <<'PY'
import os, signal, socket, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(sys.argv[1], "..", "..", "tools"))
from dnnode import expect, share_cabinet
from qalclient import Client, text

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

# Nodes ended as by a crash (SIGKILL) and started again in their folders.
# Node 1 mounts the export again over what its ended run left there, serves
# the share and runs its start-up file from it (its QAL server answers).
n1.restart()
expect(n1.wait_text("Init User Shell", 90), "n1 not up again: %r" % n1.text()[-1200:])
t = n1.text()
expect("mounted '172.16.0.1:/home/zeldata' on './zeldata'" in t and "'autoexec.bat' not found" not in t and
       "AutoUpdate mount init : OK" in t,
       "n1 did not mount the export again: %r" % t[-1200:])
qal, end = Client(13052, timeout=2), time.monotonic() + 30
while True:
    try:
        r = qal.exchange([0, 3] + text("SimStat") + text("Lamp"))
        break
    except socket.timeout:
        expect(time.monotonic() < end, "restarted n1's QAL server does not answer")
expect(not r[0] & 0x80, "restarted n1 answered %s" % r.hex())
print("node 1 killed and started again: it mounted the export, ran its start-up file and serves")
# Node 6 is ended with the helpers that would take its mounts away, so that
# its mounts stay behind, dead; started again, it mounts node 1's share over
# them and runs its start-up file from the share.
helpers = []
for task in os.listdir("/proc/%d/task" % n6.proc.pid):
    with open("/proc/%d/task/%s/children" % (n6.proc.pid, task)) as f:
        helpers += [int(c) for c in f.read().split()]
for c in helpers:
    os.kill(c, signal.SIGKILL)
n6.restart()
share = os.path.join(n6.dir, "zeldata")
try:
    os.stat(share)
    print("node 6's mounts went with it")
except OSError as e:
    print("node 6 left its mount behind: %s" % e.strerror)
expect(n6.wait_text("Init User Shell", 90), "n6 not up again: %r" % n6.text()[-1200:])
t = n6.text()
expect("localpath [./zeldata] -> dnet[1]:macid[1], sharename [zeldata]" in t and "'autoexec.bat' not found" not in t and
       "AutoUpdate mount init : OK" in t,
       "restarted n6 did not run its start-up file from the share: %r" % t[-1200:])
with open(os.path.join(share, "node5", "watched.txt")) as f:
    expect(f.read() == "watched\n", "restarted n6 reads another file")
out = n6.command("node 5 ver", timeout=60)
expect("ZEL version" in out and "\n$0\n" in out, "restarted n6: node 5 ver: %r" % out)
print("node 6 killed with its mount helpers and started again: it came up from node 1's share")
print("driver done")
PY
run_mount_driver
kill_nodes
