#!/bin/sh
# The shared data directory at start-up: node 1 (its "main computer" export
# root given by ZEL_SIM_NFS_ROOT) and node 5 on one simulated CAN bus, both
# without a start-up file of their own. Node 1 takes the export and shares
# it; node 5 mounts node 1's share through the device file system (a real
# FUSE mount inside this test's own mount namespace), runs its start-up
# file "node5/autoexec.bat" from it, and "fo m" lists the mount. A file of
# 300 KiB written through the mount arrives in node 1's share byte for byte
# and reads back the same; the time of 1 MiB through the mount is printed
# beside the bus's 500 kbit/s.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

need_fuse_mounts
dn_work fomount "$@"

root="$work/nfsroot"
mkdir -p "$root/home/zeldata/node1" "$root/home/zeldata/node5" "$root/internal/firmware" || fail "export root"
printf 'fo m\n' >"$root/home/zeldata/node5/autoexec.bat"

cat >"$work/driver.py" <<'PY'
import os, struct, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, fuse_mounted
command = Node.command

mirt, work, root = sys.argv[2], sys.argv[3], sys.argv[4]
bus_root = os.path.join(work, "bus")
share = os.path.join(root, "home", "zeldata")


def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


n1 = Node(mirt, work, "n1", 1, 0x100001, bus_root, autoexec=False, more={"ZEL_SIM_NFS_ROOT": root})
expect(n1.wait_text("Init User Shell", 90), "n1: no console shell: %r" % n1.text())
expect("mounted '172.16.0.1:/home/zeldata' on './zeldata'" in n1.text(), "n1 did not mount: %r" % n1.text())
expect(os.path.realpath(os.path.join(n1.dir, "zeldata")) == os.path.realpath(share), "n1's mount point")
expect("AutoUpdate mount init : OK" in n1.text(), "n1: firmware: %r" % n1.text())

n5 = Node(mirt, work, "n5", 5, 0x100005, bus_root, autoexec=False, pcap=True)
mnt = os.path.join(n5.dir, "zeldata")
expect(n5.wait_text("Init User Shell", 120), "n5: no console shell: %r" % n5.text())
if not fuse_mounted(mnt):
    print("SKIP: the device file system cannot mount here: %r" % n5.text()[-400:])
    sys.exit(0)
text = n5.text()
expect("not found, switching to automount" in text, "n5 did not switch to automount")
expect(" - %s/node5" % os.path.realpath(share) in text or "/zeldata/node5" in text, "n5's working directory: %r" % text)
# Its start-up file ran from the share: "fo m" lists the mount.
line = "localpath [./zeldata] -> dnet[1]:macid[1], sharename [zeldata] - (fs:"
expect(line in text, "n5's start-up file did not list the mount: %r" % text)
expect("AutoUpdate mount init : OK" in text, "n5: firmware: %r" % text)
out = command(n5, "fo m")
expect(line in out, "fo m: %r" % out)

# Node 1's share through node 5's mount.
expect(sorted(os.listdir(mnt)) == ["node1", "node5"], "listing: %r" % os.listdir(mnt))
data = os.urandom(300 * 1024)
with open(os.path.join(mnt, "node5", "big.bin"), "wb") as f:
    f.write(data)
with open(os.path.join(share, "node5", "big.bin"), "rb") as f:
    expect(f.read() == data, "the share's copy differs")
with open(os.path.join(mnt, "node5", "big.bin"), "rb") as f:
    expect(f.read() == data, "the copy read back differs")
os.rename(os.path.join(mnt, "node5", "big.bin"), os.path.join(mnt, "node5", "moved.bin"))
expect(os.path.exists(os.path.join(share, "node5", "moved.bin")), "rename")
os.unlink(os.path.join(mnt, "node5", "moved.bin"))
expect(not os.path.exists(os.path.join(share, "node5", "moved.bin")), "delete")



def bus_seconds(since, until):
    """Time the frames node 5 sent and received between the two wall-clock
    times take on a 500 kbit/s bus (47 + 8 bits per data byte a frame,
    stuff bits not counted), from its frame record."""
    with open(n5.pcap, "rb") as f:
        blob = f.read()
    bits, at = 0, 24
    while at + 32 <= len(blob):
        sec, usec = struct.unpack_from("<II", blob, at)
        n = blob[at + 16 + 4]
        if since <= sec + usec / 1e6 <= until:
            bits += 47 + 8 * min(n, 8)
        at += 32
    return bits / 500000.0


# 1 MiB written and read back: the time against the bus's capacity.
mib = os.urandom(1024 * 1024)
w0 = time.time()
with open(os.path.join(mnt, "node5", "mib.bin"), "wb") as f:
    f.write(mib)
w1 = time.time()
with open(os.path.join(mnt, "node5", "mib.bin"), "rb") as f:
    back = f.read()
w2 = time.time()
expect(back == mib, "1 MiB read back differs")
kbit = len(mib) * 8 / 1000.0
print("FIGURE: 1 MiB through the mount: write %.1f s (%.0f kbit/s of file data), read %.1f s (%.0f kbit/s); "
      "its frames would take %.1f s and %.1f s on a 500 kbit/s bus; the file's bits alone %.1f s"
      % (w1 - w0, kbit / (w1 - w0), w2 - w1, kbit / (w2 - w1), bus_seconds(w0, w1), bus_seconds(w1, w2),
         kbit / 500.0))
for n in (n1, n5):
    expect(n.alive(), "%s ended" % n.name)
print("driver done")
PY

run_mount_driver "$root"
echo "PASS: node 5 mounts node 1's share at start-up and runs its start-up file from it"
exit 0
