#!/bin/sh
# The predefined master/slave set of the running program's DeviceNet node
# (MAC id 6), as a master on the simulated bus asks for it with the peer of
# tests/support/dnpeer.py (MAC id 10), through the group-2-only port
# (0x406 + 8 x MAC, answered on 0x403 + 8 x MAC, one frame headed by the
# asker's MAC id): zelapp-mirt registers no polled I/O, so its DeviceNet
# object offers no set: allocate and release are answered 0x08; the
# predefined probe (an allocation with an empty choice) is answered with an
# error response, which is how the node search sees a node; any other
# service on that port is refused 0x08; the node stays on line.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work dnpredef "$@"

cat >"$work/driver.py" <<'PY'
import os, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")


peer = dn.Peer(os.path.join(bus_root, "can0"), 10)
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")
    n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root)
    n6.wait_shell()
    expect(wait_online(peer, 6) is not None, "n6 does not come on line")

    r, pc = peer.allocate(6)
    expect(r == bytes([0x94, 0x08, 0xFF]) and pc is None, "allocate at node 6 answered %s" % r.hex())
    r = peer.release(6)
    expect(r == bytes([0x94, 0x08, 0xFF]), "release answered %s" % r.hex())
    # The predefined probe: an allocation request with an empty choice.
    start = peer.mark()
    peer.send(dn.group2_only_request(6), [10, 0x4B, 3, 1, 0, 0xFF, 0])
    f = peer.wait_frame(lambda i, d: i == dn.predefined_response(6) and len(d) >= 2, 1.0, start)
    expect(f is not None and f[1][0] & 0x3F == 10 and f[1][1] == 0x94,
           "predefined probe answered %s" % (f[1].hex() if f else None))
    # Other services are not served on that port.
    start = peer.mark()
    peer.send(dn.group2_only_request(6), [10, 0x0E, 1, 1, 1])
    f = peer.wait_frame(lambda i, d: i == dn.predefined_response(6) and len(d) >= 2, 1.0, start)
    expect(f is not None and f[1][1:] == bytes([0x94, 0x08, 0xFF]),
           "get over the group-2-only port answered %s" % (f[1].hex() if f else None))
    expect(peer.probe(6) is not None, "n6 left the bus")
    expect(n6.alive(), "n6 ended")
finally:
    peer.close()
print("peer done")
PY

run_driver "peer done"
echo "PASS: predefined set requests to zelapp-mirt's DeviceNet node"
exit 0
