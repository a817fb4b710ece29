#!/bin/sh
# The DeviceNet peer of the integration tests (tests/support/dnpeer.py) by
# itself, so that a failure of the node's test points at the node: two
# peers (MAC ids 10 and 20) on one simulated bus check their MAC ids (a
# third with MAC id 20 is answered and stays off line), one opens explicit
# connections to the other through the unconnected port, sends a request in
# fragments and takes a fragmented reply with late acknowledges, closes,
# allocates and releases the predefined explicit connection. tshark decodes
# the first peer's capture as DeviceNet with the values sent.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (neither used)
set -u
. "$(dirname "$0")/../support/integration.sh"

command -v python3 >/dev/null || { echo "SKIP: no python3 for the peer"; exit 0; }
make_work dnpeer
top=$(cd "$(dirname "$0")/../.." && pwd)

cat >"$work/selftest.py" <<'PY'
import os, shutil, struct, sys, threading
sys.path.insert(0, sys.argv[1])
import dnpeer as dn

work = sys.argv[2]
bus = os.path.join(work, "bus")


def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


a = dn.Peer(bus, 10, vendor=0x1234, serial=0xC0FFEE, pcap=os.path.join(work, "a.pcap"))
b = dn.Peer(bus, 20, vendor=0x0456, serial=0x123456, product_name=b"SRV")
try:
    t = threading.Thread(target=b.check_mac)
    t.start()
    expect(a.check_mac(), "a: MAC id check failed")
    t.join()
    expect(b.online, "b: MAC id check failed")
    c = dn.Peer(bus, 20)
    expect(not c.check_mac(), "a second MAC id 20 came on line")
    c.close()
    expect(a.probe(20) == bytes([10, 0x94, 0x13, 0xFF]), "probe of b")
    expect(a.probe(21) is None, "probe of a missing node answered")

    c1 = a.open(20, group=3, source_msg=4)
    expect(c1.get_attribute(1, 1, 7) == b"\x03SRV", "product name")
    c2 = a.open(20, group=2)
    c3 = a.open(20, group=3, body_format=2, source_msg=3)
    r = c3.request(dn.SET_ATTRIBUTE_SINGLE, 5, c3.instance, [9, 0xF4, 0x01])
    expect(r == bytes([0x90, 0xF4, 0x01]), "fragmented request answered %s" % r.hex())
    expect([d[1] for _, i, d, s in a.frames(sent=True) if i == c3.produced_id] == [0x00, 0x81],
           "fragment bytes of the request")
    c1.ack_delay = 0.1
    r = c1.request(dn.FIND_NEXT_OBJECT_INSTANCE, 5, 0, [255])
    expect(r == bytes([0x91, 3]) + struct.pack("<HHH", c1.instance, c2.instance, c3.instance),
           "instance list %s" % r.hex())
    expect(c1.fragments_received == [0x00, 0x81] and c1.acks_sent == [0, 1], "fragmented reply")
    expect(a.close_connection(20, c1.instance) == bytes([0xCC]), "close")
    expect(a.close_connection(20, c1.instance) == bytes([0x94, 0x16, 0xFF]), "second close")
    r, pc = a.allocate(20)
    expect(r == bytes([0xCB, 0]) and pc.get_attribute(1, 1, 6) == struct.pack("<I", 0x123456), "allocate")
    expect(a.release(20) == bytes([0xCC]), "release")
    expect(a.release(20) == bytes([0x94, 0x0B, 0x02]), "second release")
finally:
    a.close()
    b.close()

if not shutil.which("tshark"):
    print("SKIP: no tshark: capture not decoded")
else:
    path = os.path.join(work, "a.pcap")
    expect(len(dn.check_capture(path, lambda i, d: len(d) == 2 and d[1] == dn.ALLOCATE)) == len(dn.read_pcap(path)),
           "capture")
    rows = dn.tshark_fields(path, ["devicenet.src_mac_id", "devicenet.dup_mac_id.vendor",
                                   "devicenet.dup_mac_id.serial_number", "devicenet.service", "devicenet.rr",
                                   "devicenet.open_message.group_select", "devicenet.connection_id",
                                   "devicenet.data"])
    seen = {tuple(r.values()) for r in rows}
    for want in [("10", "0x1234", "0x00c0ffee", "", "", "", "", ""),
                 ("20", "0x0456", "0x00123456", "", "", "", "", ""),
                 ("10", "", "", "75", "0", "3", "", ""),
                 ("20", "", "", "75", "1", "", str(c1.instance), ""),
                 ("10", "", "", "76", "0", "", str(c1.instance), ""),
                 ("20", "", "", "14", "1", "", "", "03535256")]:
        expect(want in seen, "tshark: no %s among %s" % (want, sorted(seen)))
print("self-test done")
PY

python3 -B "$work/selftest.py" "$top/tests/support" "$work" >"$work/selftest.log" 2>&1 ||
  { cat "$work/selftest.log" >&2; fail "peer self-test"; }
grep -q "self-test done" "$work/selftest.log" || { cat "$work/selftest.log" >&2; fail "self-test did not finish"; }
echo "PASS: DeviceNet test peer"
exit 0
