#!/bin/sh
# The predefined master/slave explicit connection of the running program's
# DeviceNet node (MAC id 6), as a master on the simulated bus takes it with
# the peer of tests/support/dnpeer.py (MAC id 10): the allocate request
# through the group-2-only port (0x406 + 8 x MAC, answered on 0x403 +
# 8 x MAC) gives the connection, the peer reads the identity's serial
# number over it (requests on group 2 message 4, responses on message 3)
# and releases it; a second release is refused as not allocated.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the peer"; exit 0; }

make_work dnpredef
top=$(cd "$(dirname "$0")/../.." && pwd)

cleanup_more() {
  [ -f "$work/pids" ] && for p in $(cat "$work/pids"); do kill -KILL "$p" 2>/dev/null; done
  return 0
}

cat >"$work/driver.py" <<'PY'
import os, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")


def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


peer = dn.Peer(os.path.join(bus_root, "can0"), 10)
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")
    n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root)
    expect(n6.wait_text("Init User Shell", 60), "n6: no console shell")
    end = time.monotonic() + 15
    while peer.probe(6) is None:
        expect(time.monotonic() < end, "n6 does not come on line")

    r, pc = peer.allocate(6)
    expect(r[0] == 0xCB and pc is not None, "allocate at node 6 answered %s" % r.hex())
    got = pc.get_attribute(1, 1, 6)
    expect(got == struct.pack("<I", 0x654321), "serial number over the predefined connection: %s" % got.hex())
    r = peer.release(6)
    expect(r == bytes([0xCC]), "release answered %s" % r.hex())
    peer.forget(pc)
    r = peer.release(6)
    expect(r == bytes([0x94, 0x0B, 0x02]), "second release answered %s" % r.hex())
    expect(n6.alive(), "n6 ended")
finally:
    peer.close()
print("peer done")
PY

python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "peer"; }
grep -q "peer done" "$work/driver.log" || { cat "$work/driver.log" >&2; fail "peer did not finish"; }
echo "PASS: predefined explicit connection of zelapp-mirt's DeviceNet node"
exit 0
