#!/bin/sh
# The DeviceNet shell commands on the console of the running program: nodes
# 5 and 6 on one simulated CAN bus; node 5's console runs "state",
# "can stat", "who", "who dm" and "devnet 1 6 1 1 1" (node 6's vendor id)
# and shows node 6 with its identity, read over explicit connections.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work dncmds "$@"

cat >"$work/driver.py" <<'PY'
import os, re, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect
command = Node.command

mirt, work, vendor = sys.argv[2], sys.argv[3], int(sys.argv[4])
bus_root = os.path.join(work, "bus")


n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root)
n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root)
for n in (n5, n6):
    n.wait_shell()


def online_state(node):
    """The node's "state" once it shows the node on line (its duplicate
    MAC id check is over), or the last one after 30 s."""
    out = command(node, "state")
    end = time.monotonic() + 30
    while "Network Status (NS) : Online\n" not in out and time.monotonic() < end:
        time.sleep(0.5)
        out = command(node, "state")
    return out


out = online_state(n5)
expect("Module Status (MS) : Operational\n" in out, "state: %r" % out)
expect("Network Status (NS) : Online\n" in out, "state: %r" % out)
# The node search below finds node 6 only once it is on line too.
expect("Network Status (NS) : Online\n" in online_state(n6), "node 6 not on line")
print("state: operational and on line")

out = command(n5, "can stat")
expect("CAN Controller 0, 'can0':\n\tInterrupt count   : " in out, "can stat: %r" % out)
expect("\tReceive:\n\t\tLost Frame count: " in out, "can stat: %r" % out)
print("can stat: counters of can0")

identity = ("\nNode with Mac Id 6:\n%s- Device Type   : QAL (ZEL Comm Interface)\n- Product Code  : ZEL\n"
            "- Version Number: 4.60\n- Product Name  : ZEL\nMy own Mac Id is 5\nFound 1 other node(s)\n")
out = command(n5, "who")
expect(identity % "" in out, "who: %r" % out)
out = command(n5, "who dm")
expect(identity % "- Product Vendor: ZEL\n- Serial Number : 00654321\n" in out, "who dm: %r" % out)
print("who: node 6 found with its identity")

out = command(n5, "devnet 1 6 1 1 1")
expect(" -> 0x%04x (%d)\n" % (vendor, vendor) in out, "devnet: %r" % out)
out = command(n5, "devnet 1 6 1 1 1 0x044")
expect("unexpected value format\n" in out, "devnet odd hex: %r" % out)
out = command(n5, "state")
expect(re.search(r"ConnectionObject\[\d+\] state is : established\n", out), "state after devnet: %r" % out)
print("devnet: vendor %d read from node 6" % vendor)
for n in (n5, n6):
    expect(n.alive(), "%s ended" % n.name)
    n.stop()
print("commands done")
PY

run_driver "commands done"
echo "PASS: DeviceNet shell commands of zelapp-mirt"
exit 0
