#!/bin/sh
# A node without a start-up file of its own mounts node 1's share through
# the device file system and waits for it (node 1 is not there, so every
# request on the mount takes the time-outs of the DeviceNet connection).
# Ended with SIGTERM, and once more with SIGKILL, while it waits, the node
# must be gone within a few seconds and leave no mount behind, although its
# own main thread is inside a request on its own mount. The mounts are real
# FUSE mounts inside this test's own mount namespace; a node that hangs is
# freed by aborting its own mount's connection before the test fails.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
dn_work fokill "$@"

cat >"$work/driver.py" <<'PY'
import os, signal, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, fuse_mounted

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
failures = []


def wait(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def threads_in_requests(pid):
    """The node's threads that sleep in the kernel (state D), by name."""
    found = []
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, t)) as f:
                stat = f.read()
            if stat.rsplit(") ", 1)[1][:1] == "D":
                with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                    found.append(f.read().strip())
    except OSError:
        pass
    return found


for name, sig in (("term", signal.SIGTERM), ("kill", signal.SIGKILL)):
    node = Node(mirt, work, name, 5, 0x100005, bus_root, autoexec=False)
    mnt = os.path.join(node.dir, "zeldata")
    if not wait(lambda: fuse_mounted(mnt), 60):
        if "switching to automount" in node.text():
            print("SKIP: the device file system cannot mount here: %r" % node.text()[-400:])
            node.stop()
            sys.exit(0)
        failures.append("%s: no mount: %r" % (name, node.text()[-400:]))
        node.stop()
        continue
    # The start-up now tests the directory through the mount, over and over.
    if not wait(lambda: "testing directory" in node.text(), 30):
        failures.append("%s: no mount wait: %r" % (name, node.text()[-400:]))
    time.sleep(1.5)
    waiting = threads_in_requests(node.proc.pid)
    t0 = time.monotonic()
    os.kill(node.proc.pid, sig)
    gone = wait(lambda: node.proc.poll() is not None, 5)
    unmounted = wait(lambda: not fuse_mounted(mnt), 5)
    print("%s: threads in requests before the signal %r; ended %s after %.1f s, mount %s"
          % (name, waiting, "yes" if gone else "NO", time.monotonic() - t0, "gone" if unmounted else "LEFT"))
    if not gone:
        failures.append("%s: the node did not end (threads in the kernel: %r)" % (name, threads_in_requests(node.proc.pid)))
    if not unmounted:
        failures.append("%s: the mount was left behind" % name)
    if not gone or not unmounted:
        # Free our own mount's hung requests, so nothing stays behind.
        subprocess.call(["umount", "-f", mnt], stderr=subprocess.DEVNULL)
        subprocess.call(["fusermount", "-u", "-z", mnt], stderr=subprocess.DEVNULL)
        wait(lambda: node.proc.poll() is not None, 10)
    node.stop()

for f in failures:
    print("FAIL: " + f)
if failures:
    sys.exit(1)
print("driver done")
PY

run_mount_driver
echo "PASS: a node ended while it waits for its own mount ends and leaves no mount"
exit 0
