#!/bin/sh
# A cabinet of three boards on one simulated CAN bus: node 1 (the main
# computer's export root given by ZEL_SIM_NFS_ROOT) and nodes 5 and 6,
# neither with a start-up file of its own. Node 1 takes the export and
# shares it; nodes 5 and 6 mount node 1's share (real FUSE mounts in this
# test's own mount namespace) and run their start-up files from it. Then,
# as the cabinet's users would:
# - node 5's console: "fo m" lists the mount, "who" finds nodes 1 and 6,
#   "node 6 ver" prints node 6's "ver" and takes its result;
# - a QAL client on UDP reaches node 6 through node 1 by a node path and
#   writes a device there; node 1 sets up node 6's time keeping on that
#   connection, after which node 6's clock is synchronised with node 1's;
# - node 1 uses node 5's device SimStat as "can1/mac5/SimStat" (a proxy
#   made by a configuration): it reads what node 5's device shows, and a
#   write through it reaches node 5;
# - node 1's capture of the whole session decodes as DeviceNet in tshark
#   with no malformed frame but the unconnected probes of the node search.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

# Three nodes with their mounts on one CPU (the real-time wrapper of the
# ThreadSanitizer run) exceed the protocol's time-outs; each piece of the
# cabinet has a script of its own that runs there.
[ "${ZEL_IT_RT:-0}" = 1 ] && { echo "SKIP: the cabinet does not run on one CPU"; exit 0; }
need_fuse_mounts
dn_work cabinet "$@"

root="$work/nfsroot"
mkdir -p "$root/home/zeldata/node1" "$root/home/zeldata/node5" "$root/home/zeldata/node6" \
  "$root/internal/firmware" || fail "export root"
printf 'startqalserver\n' >"$root/home/zeldata/node1/autoexec.bat"
for n in 5 6; do printf 'fo m\n' >"$root/home/zeldata/node$n/autoexec.bat"; done

cat >"$work/driver.py" <<'PY'
import os, re, shutil, socket, sys, time
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(sys.argv[1], "..", "..", "tools"))
from dnnode import Node, expect, fuse_mounted
command = Node.command
import dnpeer as dn
from qalclient import Client, text

mirt, work, root = sys.argv[2], sys.argv[3], sys.argv[4]
bus_root = os.path.join(work, "bus")
PORT, MPORT = 12706, 12695


n1 = Node(mirt, work, "n1", 1, 0x100001, bus_root, pcap=True, autoexec=False,
          more={"ZEL_SIM_NFS_ROOT": root, "ZEL_QAL_PORT": str(PORT), "ZEL_QAL_MCAST_PORT": str(MPORT),
                "ZEL_QAL_BIND": "127.0.0.1"})
expect(n1.wait_text("Init User Shell", 90), "n1: no console shell: %r" % n1.text())
nodes = [Node(mirt, work, "n%d" % m, m, 0x100000 + m, bus_root, autoexec=False) for m in (5, 6)]
n5, n6 = nodes
for n in nodes:
    expect(n.wait_text("Init User Shell", 120), "%s: no console shell: %r" % (n.name, n.text()))
    if not fuse_mounted(os.path.join(n.dir, "zeldata")):
        print("SKIP: the device file system cannot mount here: %r" % n.text()[-400:])
        sys.exit(0)
    t = n.text()
    expect("not found, switching to automount" in t, "%s did not switch to automount" % n.name)
    # The start-up file in the share ran: "fo m" listed the mount.
    expect("localpath [./zeldata] -> dnet[1]:macid[1], sharename [zeldata]" in t,
           "%s: start-up file not run from the share: %r" % (n.name, t[-800:]))
print("nodes 5 and 6 mounted node 1's share and ran their start-up files from it")

# A file written by node 6 through its mount is read by node 5 through its.
data = os.urandom(200 * 1024)
with open(os.path.join(n6.dir, "zeldata", "node6", "trace.bin"), "wb") as f:
    f.write(data)
with open(os.path.join(root, "home", "zeldata", "node6", "trace.bin"), "rb") as f:
    expect(f.read() == data, "node 1's copy differs")
with open(os.path.join(n5.dir, "zeldata", "node6", "trace.bin"), "rb") as f:
    expect(f.read() == data, "node 5 reads another file")
print("200 KiB from node 6's mount read back through node 5's")

out = command(n5, "who")
expect("Node with Mac Id 1:" in out and "Node with Mac Id 6:" in out and "Found 2 other node(s)" in out,
       "who: %r" % out)
# The pipe needs two of node 5's five group-3 message ids. A node slowed
# down far enough (one CPU under ThreadSanitizer) may still hold them for
# the connections "who" and the mounts used, which close after a delay, or
# see its requests time out; then the open fails ("error open com to 6",
# "node 6 not found", "node 6 is busy") and, as an engineer would, node 5
# tries again a little later.
OPEN_FAILED = ("error open com to 6", "node 6 not found", "node 6 is busy")
for attempt in range(5):
    out = command(n5, "node 6 ver", timeout=60)
    if not any(t in out for t in OPEN_FAILED):
        break
    print("node 6 ver: %r, again" % out)
    time.sleep(3)
expect("ZEL version" in out and "\n$0\n" in out, "node 6 ver: %r" % out)
print("node 5: who finds nodes 1 and 6, node 6 ver runs on node 6")

# QAL through node 1 to node 6, which node 1 then keeps in time.
command(n1, "log o")
qal = Client(PORT, timeout=5)
end = time.monotonic() + 30
while True:
    try:
        r = qal.call([0xFF, 1, 3] + text("can1") + text("mac6"))
        break
    except socket.timeout:
        expect(time.monotonic() < end, "node 1 does not answer on UDP")
expect(len(r) == 1 and r[0] >> 4 == 0, "256/3 answered %s" % r.hex())
hop = (r[0] & 0x0F) - 8
via = lambda body: qal.exchange([hop, 0] + body, flags=0x40)
end = time.monotonic() + 30
while True:
    msg = via([0, 4] + text("SimStat") + text("Lamp") + [0x09])
    if not msg[0] & 0x80 or time.monotonic() > end:
        break
    time.sleep(0.5)
expect(msg[0] & 0x1F == qal.txid and not msg[0] & 0x80, "write on node 6 via node 1: %s" % msg.hex())
msg = via([0, 3] + text("SimStat") + text("Lamp"))
expect(msg[1:] == bytes([0x09]), "Lamp on node 6 reads %s" % msg.hex())
expect(n1.wait_text("TimeKeeper setup on devnet 1, mac 6: OK", 30), "node 1 did not set node 6 up")
end = time.monotonic() + 20
while "\tSynchronized : true\n" not in command(n6, "rtc v") and time.monotonic() < end:
    time.sleep(1)
expect("\tSynchronized : true\n" in command(n6, "rtc v"), "node 6 not synchronised")
print("QAL client reached node 6 through node 1; node 6 follows node 1's clock")

# Node 1 uses a device of node 5 by its name through the DeviceNet
# connection, can1/mac5/<device>: a configuration connects the proxy's
# signal to a variable of node 1; reads follow node 5's device, a write
# through the proxy reaches it.
def lamp(node, name):
    m = re.search(r"\d+\) Lamp\s*: (\w+)", command(node, "zel %s ws" % name))
    return m.group(1) if m else None
def wait_lamp(node, name, want, timeout=20):
    end = time.monotonic() + timeout
    while lamp(node, name) != want and time.monotonic() < end:
        time.sleep(0.5)
    expect(lamp(node, name) == want, "%s Lamp on node %d is %s, not %s" % (name, node.mac, lamp(node, name), want))
command(n5, "zel SimStat ws Lamp 1")
with open(os.path.join(root, "home", "zeldata", "node1", "proxy.cfg"), "w") as f:
    f.write('ZEL:CFG_2.0::\nVARIABLEDEVICE:\n-name "Lamp5"\n'
            'CONNECTION:\n-from "can1/mac5/SimStat:Lamp" -to "Lamp5:SetPoint"\nCFG_END\n')
out = command(n1, "cfg load proxy.cfg", timeout=120)
expect("\n$0\n" in out, "node 1: the configuration naming can1/mac5/SimStat: %r" % out)
PROXY = "can1/mac5/SimStat"
wait_lamp(n1, PROXY, "on")
end = time.monotonic() + 20
while "SetPoint        : 1.000" not in command(n1, "zel Lamp5 ws") and time.monotonic() < end:
    time.sleep(0.5)
expect("SetPoint        : 1.000" in command(n1, "zel Lamp5 ws"), "Lamp5 does not follow the proxy")
command(n5, "zel SimStat ws Lamp 0")
wait_lamp(n1, PROXY, "off")
command(n1, "zel %s ws Lamp 1" % PROXY)
wait_lamp(n5, "SimStat", "on")
print("node 1 reads and writes node 5's SimStat as can1/mac5/SimStat")

for n in [n1] + nodes:
    expect(n.alive(), "%s ended" % n.name)
n1.stop()
time.sleep(0.2)
if not shutil.which("tshark"):
    print("SKIP: no tshark: capture not decoded")
else:
    # Flagged may be: the node search's probes (unconnected open requests
    # cut short, group 3 message 6, 2 bytes), and the command pipes' I/O
    # messages, which their connections produce on group 3 ids (the
    # dissector takes every group 3 message for an explicit one): a whole
    # message in one frame starts with the fragment byte 0x3F.
    probe = lambda i, d: ((0x780 <= i <= 0x7BF and len(d) == 2) or
                          (0x600 <= i < 0x740 and len(d) >= 1 and d[0] == 0x3F))
    rows = dn.check_capture(n1.pcap, probe)
    flagged = dn.tshark_fields(n1.pcap, ["frame.number", "can.id"], "_ws.malformed")
    print("tshark: %d frames of the cabinet's session decoded as DeviceNet; flagged malformed: %d "
          "(ids %s)" % (len(rows), len(flagged), ", ".join(sorted({r["can.id"] for r in flagged}))))
print("driver done")
PY

run_mount_driver "$root"
echo "PASS: a cabinet of three nodes shares files, shells, QAL and one clock over DeviceNet"
exit 0
