#!/bin/sh
# The File Object class of the running program against a DeviceNet peer
# (tests/support/dnpeer.py, MAC id 10) on a simulated CAN bus: node 5
# starts with the class object on its network; over an explicit connection
# the peer reads the instance count, creates an instance by name (a second
# one of the same name is refused), is refused names outside every share
# (a plain local path, an unknown share, a climb out), reads the state and
# deletes the instance again.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work fileobj "$@"

cat >"$work/driver.py" <<'PY'
import os, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
FO = 0x37


def string_i(text):
    return bytes([1]) + b"eng" + bytes([0xDA, 4, 0, len(text)]) + text


peer = dn.Peer(bus, 10)
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")
    n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root)
    n5.wait_shell()
    wait_online(peer, 5)
    c = peer.open(5, group=3, source_msg=4)

    r = c.request(dn.GET_ATTRIBUTE_SINGLE, FO, 0, [3])
    expect(r == bytes([0x8E, 0, 0]), "instance count answered %s" % r.hex())
    r = c.request(0x08, FO, 0, string_i(b"peerfile"))
    expect(len(r) == 4 and r[0] == 0x88 and r[3] == 0xFF, "create answered %s" % r.hex())
    inst = struct.unpack("<H", r[1:3])[0]
    expect(inst == 1, "created instance %d" % inst)
    r = c.request(0x08, FO, 0, string_i(b"peerfile"))
    expect(r == bytes([0x94, 0x20, 0xFF]), "second create of the name answered %s" % r.hex())
    for name in (b"/etc/passwd", b"autoexec.bat", b"nosuch:x", b":etc:passwd"):
        r = c.request(dn.SET_ATTRIBUTE_SINGLE, FO, inst, bytes([4]) + string_i(name))
        expect(r == bytes([0x94, 0x20, 0xFF]), "name %r answered %s" % (name, r.hex()))
    r = c.request(dn.GET_ATTRIBUTE_SINGLE, FO, inst, [1])
    expect(r == bytes([0x8E, 1]), "state answered %s" % r.hex())
    r = c.request(0x09, FO, inst)
    expect(r == bytes([0x89]), "delete answered %s" % r.hex())
    r = c.request(dn.GET_ATTRIBUTE_SINGLE, FO, inst, [1])
    expect(r == bytes([0x94, 0x16, 0xFF]), "deleted instance answered %s" % r.hex())
    expect(n5.alive(), "n5 ended")
finally:
    peer.close()
print("peer done")
PY

run_driver "peer done"
echo "PASS: File Object class of zelapp-mirt against the peer"
exit 0
