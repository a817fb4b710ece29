#!/bin/sh
# The DeviceNet node of the running program against a peer of its own
# (tests/support/dnpeer.py, MAC id 10) on one simulated CAN bus:
#   - nodes 5 and 6 start: the peer sees each one's duplicate MAC id checks
#     (vendor id and serial number), both answer the unconnected probe and
#     print "DeviceNet1 Init" and the identity banner; a third node with
#     MAC id 5 is answered by node 5, goes to communication fault (red
#     network LED steady on) and sends nothing more; 5 and 6 stay on line;
#   - the peer opens explicit connections to node 5 through the
#     unconnected port (group 3 and group 2), reads the identity, gets the
#     instance list of the connection class as a fragmented reply (each
#     fragment sent only after the peer's late acknowledge of the one
#     before), sends a fragmented request of its own (each fragment
#     acknowledged, then answered), closes a connection (a second close is
#     refused);
#   - a connection whose expected packet rate is set to 500 ms and that then
#     stays silent is deleted by its watchdog; a new open works;
#   - tshark decodes node 5's capture of the bus as DeviceNet: nothing
#     malformed but the peer's truncated probes, and the checks, the open
#     and close and the identity replies carry the values above.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work devicenet "$@"

cat >"$work/driver.py" <<'PY'
import os, shutil, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online

mirt, work, vendor = sys.argv[2], sys.argv[3], int(sys.argv[4])
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
PEER = 10


def checks_of(peer, mac, serial, start=0):
    """The duplicate MAC id requests with mac and serial the peer saw."""
    want = bytes([1]) + struct.pack("<HI", vendor, serial)
    return [t for t, i, d, s in peer.frames(start, sent=False) if i == dn.dup_mac_id(mac) and d == want]


peer = dn.Peer(bus, PEER, pcap=os.path.join(work, "peer.pcap"))
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")

    # ---- 1. two nodes come on line; a third with a used MAC id does not
    n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root, pcap=True)
    n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root)
    for n in (n5, n6):
        n.wait_shell()
        text = n.text()
        for line in ["DeviceNet1 Init\n", "\tVendor       : %d - " % vendor, "\tProduct Code : 13 - ",
                     "\tDevice Type  : 102 - QAL (ZEL Comm Interface)\n",
                     "\tSerial no    : %08x\n" % n.serial, "\tMAC-ID       : %d\n" % n.mac,
                     "\tBaud Rate    : 2\n"]:
            expect(line in text, "%s: no line %r in its output" % (n.name, line))
        # The answer to the probe: an error response to a truncated open
        # request (not enough data).
        r = wait_online(peer, n.mac)
        expect(r == bytes([PEER, 0x94, 0x13, 0xFF]), "%s: probe answered %s" % (n.name, r and r.hex()))
        expect(len(checks_of(peer, n.mac, n.serial)) >= 2,
               "%s: not two duplicate MAC id checks with vendor %d serial %x: %s"
               % (n.name, vendor, n.serial, [(hex(i), d.hex()) for _, i, d, s in peer.frames(sent=False)][:20]))
    print("nodes 5 and 6 on line")

    mark = peer.mark()
    dup = Node(mirt, work, "dup5", 5, 0xABCDEF, bus_root)
    expect(peer.wait(lambda: checks_of(peer, 5, 0xABCDEF, mark), 30), "dup5: no duplicate MAC id check")
    answer = bytes([0x81]) + struct.pack("<HI", vendor, 0x123456)
    expect(peer.wait_frame(lambda i, d: i == dn.dup_mac_id(5) and d == answer, 5, mark),
           "node 5 did not answer dup5's check with its own vendor id and serial number")
    time.sleep(3)
    leds = dup.led_samples()
    expect(all(len(s) == 8 and set(s) <= set("01") and s[2] == "1" for s in leds),
           "dup5: red network LED (2) not steady on: %s" % leds)
    expect(len(checks_of(peer, 5, 0xABCDEF, mark)) == 1,
           "dup5 went on checking after the answer: %d checks" % len(checks_of(peer, 5, 0xABCDEF, mark)))
    expect(dup.alive(), "dup5 ended")
    for n in (n5, n6):
        expect(peer.probe(n.mac) == bytes([PEER, 0x94, 0x13, 0xFF]), "%s no longer answers" % n.name)
    print("dup5 in communication fault; 5 and 6 still on line")

    # ---- 2. explicit connections to node 5 through the unconnected port
    c1 = peer.open(5, group=3, source_msg=4)
    expect(c1.body_format == 0 and c1.instance >= 6, "open: body format %d instance %d" % (c1.body_format, c1.instance))
    identity = {1: struct.pack("<H", vendor), 2: struct.pack("<H", 102), 3: struct.pack("<H", 13),
                4: bytes([4, 60]), 6: struct.pack("<I", 0x123456), 7: b"\x03ZEL"}
    for attr, want in identity.items():
        got = c1.get_attribute(1, 1, attr)
        expect(got == want, "identity attribute %d: %s, expected %s" % (attr, got.hex(), want.hex()))
    r = c1.request(dn.GET_ATTRIBUTE_SINGLE, 1, 1, [99])
    expect(r == bytes([0x94, 0x14, 0xFF]), "identity attribute 99 answered %s" % r.hex())
    leds = n5.led_samples(4)
    expect(all(s[2:4] == "01" for s in leds), "n5: network LEDs not green steady with a connection: %s" % leds)

    c2 = peer.open(5, group=2)
    c3 = peer.open(5, group=3, body_format=2, source_msg=3)
    mine = {c1.instance, c2.instance, c3.instance}
    expect(len(mine) == 3 and c3.body_format == 2, "instances %s, body format %d" % (mine, c3.body_format))

    # A request of 8 bytes in body format 16/16 goes in two fragments; the
    # node acknowledges each and answers. It sets the connection's expected
    # packet rate to 500 ms: silent from now on, its watchdog deletes it
    # after 2 s.
    r = c3.request(dn.SET_ATTRIBUTE_SINGLE, 5, c3.instance, [9] + list(struct.pack("<H", 500)))
    sent = [d[1] for t, i, d, s in peer.frames(sent=True) if i == c3.produced_id]
    expect(sent == [0x00, 0x81], "fragment bytes of the request: %s" % sent)
    expect(r == bytes([0x90]) + struct.pack("<H", 500), "expected packet rate set answered %s" % r.hex())
    silent_from = time.monotonic()

    # The instance list of the connection class: 1 + 2 x 3 bytes, more than
    # one frame holds. The peer acknowledges each fragment 150 ms late: the
    # next may come only after it.
    c1.ack_delay = 0.15
    mark = peer.mark()
    r = c1.request(dn.FIND_NEXT_OBJECT_INSTANCE, 5, 0, [255])
    c1.ack_delay = 0
    expect(r[0] == 0x91 and len(r) == 2 + 2 * r[1], "instance list: %s" % r.hex())
    listed = {struct.unpack("<H", r[i:i + 2])[0] for i in range(2, len(r), 2)}
    expect(mine <= listed, "instance list %s lacks %s" % (sorted(listed), sorted(mine)))
    got = [(t, d[1]) for t, i, d, s in peer.frames(mark, sent=False) if i == c1.consumed_id]
    acks = {d[1] & 63: t for t, i, d, s in peer.frames(mark, sent=True) if i == c1.produced_id and d[1] >= 0xC0}
    expect(len(got) >= 2 and got[0][1] == 0x00 and got[-1][1] & 0xC0 == 0x80,
           "fragment bytes of the reply: %s" % [hex(f) for _, f in got])
    for (t, frag), (_, prev) in zip(got[1:], got):
        expect((prev & 63) in acks and t >= acks[prev & 63],
               "fragment 0x%02x sent before the acknowledge of 0x%02x" % (frag, prev))

    r = peer.close_connection(5, c1.instance)
    expect(r == bytes([0xCC]), "close answered %s" % r.hex())
    peer.forget(c1)
    r = peer.close_connection(5, c1.instance)
    expect(r == bytes([0x94, 0x16, 0xFF]), "second close answered %s" % r.hex())
    print("explicit connections, identity, fragmentation both ways, close: ok")

    # ---- 3. the silent connection is gone; a new one opens. Its state,
    # read over another connection (which leaves its watchdog alone), is
    # established well before the 2 s run out.
    time.sleep(max(0, silent_from + 1.2 - time.monotonic()))
    r = c2.request(dn.GET_ATTRIBUTE_SINGLE, 5, c3.instance, [1])
    expect(r == bytes([0x8E, 3]), "state of the silent connection after 1.2 s: %s" % r.hex())
    time.sleep(max(0, silent_from + 3.0 - time.monotonic()))
    r = c2.request(dn.GET_ATTRIBUTE_SINGLE, 5, c3.instance, [1])
    expect(r == bytes([0x94, 0x16, 0xFF]), "state of the silent connection after 3 s: %s" % r.hex())
    r = peer.close_connection(5, c3.instance)
    expect(r == bytes([0x94, 0x16, 0xFF]), "close of the silent connection answered %s" % r.hex())
    peer.forget(c3)
    r = c2.get_attribute(1, 1, 3)
    expect(r == struct.pack("<H", 13), "group 2 connection: product code %s" % r.hex())
    c4 = peer.open(5, group=3, source_msg=3)
    expect(c4.get_attribute(1, 1, 2) == struct.pack("<H", 102), "new connection: wrong device type")
    print("watchdog: ok")
    for n in (n5, n6, dup):
        expect(n.alive(), "%s ended" % n.name)
    # The nodes keep sending (their QAL servers' keep-alive multicasts): the
    # capture is read once they have ended.
    for n in (n5, n6, dup):
        n.stop()
finally:
    peer.close()

# ---- 4. node 5's capture decoded by tshark
if not shutil.which("tshark"):
    print("SKIP: no tshark: capture not decoded")
else:
    probe = lambda i, d: 0x780 <= i <= 0x7BF and len(d) == 2 and d[1] == dn.ALLOCATE
    dn.check_capture(n5.pcap, probe)
    fields = ["devicenet.can_id", "devicenet.src_mac_id", "devicenet.dest_mac_id", "devicenet.service",
              "devicenet.rr", "devicenet.data", "devicenet.dup_mac_id.rr", "devicenet.dup_mac_id.vendor",
              "devicenet.dup_mac_id.serial_number", "devicenet.open_message.group_select",
              "devicenet.open_message.src_message_id", "devicenet.connection_id"]
    rows = dn.tshark_fields(n5.pcap, fields)

    def having(**want):
        return [r for r in rows if all(r[k.replace("__", ".")] == v for k, v in want.items())]

    for mac, serial in ((5, 0x123456), (6, 0x654321), (5, 0xABCDEF)):
        expect(having(devicenet__src_mac_id=str(mac), devicenet__dup_mac_id__rr="0",
                      devicenet__dup_mac_id__vendor="0x%04x" % vendor,
                      devicenet__dup_mac_id__serial_number="0x%08x" % serial),
               "tshark: no duplicate MAC id check of MAC %d serial %x" % (mac, serial))
    expect(having(devicenet__src_mac_id="5", devicenet__dup_mac_id__rr="1",
                  devicenet__dup_mac_id__serial_number="0x00123456"),
           "tshark: no duplicate MAC id response of node 5")
    expect(having(devicenet__src_mac_id=str(PEER), devicenet__dest_mac_id="5", devicenet__service="75",
                  devicenet__rr="0", devicenet__open_message__group_select="3",
                  devicenet__open_message__src_message_id="4"),
           "tshark: no open request to node 5")
    expect(having(devicenet__src_mac_id="5", devicenet__dest_mac_id=str(PEER), devicenet__service="75",
                  devicenet__rr="1", devicenet__connection_id=str(c1.instance)),
           "tshark: no open response with instance %d" % c1.instance)
    expect(having(devicenet__src_mac_id=str(PEER), devicenet__service="76", devicenet__rr="0",
                  devicenet__connection_id=str(c1.instance)),
           "tshark: no close request for instance %d" % c1.instance)
    expect(having(devicenet__src_mac_id="5", devicenet__service="76", devicenet__rr="1"),
           "tshark: no close response")
    replies = {r["devicenet.data"] for r in having(devicenet__src_mac_id="5", devicenet__dest_mac_id=str(PEER),
                                                     devicenet__service="14", devicenet__rr="1")}
    for want in identity.values():
        expect(want.hex() in replies, "tshark: no identity reply %s among %s" % (want.hex(), sorted(replies)))
    print("capture: %d frames decoded" % len(rows))
print("peer done")
PY

run_driver "peer done"
echo "PASS: DeviceNet node of zelapp-mirt against the peer"
exit 0
