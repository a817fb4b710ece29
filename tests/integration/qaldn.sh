#!/bin/sh
# QAL over DeviceNet in the running program: a peer (tests/support/dnpeer.py,
# MAC id 10) on the simulated CAN bus of node 5 opens an explicit connection,
# asks the protocol server object (class 108, instance 0) with service 8 for
# its multicast identifier and for a pair of identifiers, sends a QAL
# request (command 255, module records) in one frame on the request
# identifier and reassembles the fragmented reply from the reply identifier;
# the server's keep-alive multicasts arrive on the multicast identifier.
# A request with 3 bytes of data is refused with general status 0x1F.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work qaldn "$@"

cat >"$work/driver.py" <<'PY'
import os, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
PEER = 10


def reassemble(frames):
    """A QAL message from its frames (control byte, up to 7 bytes; a byte
    split over the nibbles of an even and the next frame; the frame count
    behind the message). None when the count does not match."""
    out, count = bytearray(), 0
    for d in frames:
        control = d[0]
        if count % 2 == 1:
            out[-1] |= control & 0x0F
        out += d[1:]
        count += 1
        if count % 2 == 1 and not control & 0x80:
            out.append((control & 0x0F) << 4)
        if control & 0x80:
            if control & 0x30 == 0:
                return bytes(out)
            n = out.pop()
            if n & 0x80:
                n = (n & 0x7F) << 8 | out.pop()
            return bytes(out) if n == count else None
    return None


peer = dn.Peer(bus, PEER, pcap=os.path.join(work, "peer.pcap"))
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")
    n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root)
    n5.wait_shell()
    wait_online(peer, 5)
    c = peer.open(5, group=3, source_msg=4)

    # The multicast identifier: the server is on line once its first
    # keep-alive went out.
    end = time.monotonic() + 10
    r = c.request(8, 108, 0)
    while r[0] != 0x88 and time.monotonic() < end:
        time.sleep(0.1)
        r = c.request(8, 108, 0)
    expect(len(r) == 3 and r[0] == 0x88, "service 8 without data answered %s" % r.hex())
    mcast = struct.unpack(">H", r[1:3])[0]

    r = c.request(8, 108, 0, [0x01, 0x05, 0x01])
    expect(r == bytes([0x94, 0x1F, 0xFF]), "service 8 with 3 bytes answered %s" % r.hex())

    r = c.request(8, 108, 0, list(struct.pack(">HH", 0x10A, 0x14A)))
    expect(len(r) == 7 and r[0] == 0x88, "service 8 with a pair answered %s" % r.hex())
    m, reply_id, request_id = struct.unpack(">HHH", r[1:7])
    expect(m == mcast, "multicast identifier %x, then %x" % (mcast, m))
    expect(len({mcast, reply_id, request_id}) == 3, "identifiers %x %x %x" % (mcast, reply_id, request_id))
    print("identifiers: multicast 0x%x, replies 0x%x, requests 0x%x" % (mcast, reply_id, request_id))

    # Command 255 sub 0 (module records) with transaction id 3, one frame.
    mark = peer.mark()
    peer.send(request_id, bytes([0x80, 0x03, 0xFF, 0x00, 0x00]))

    def reply():
        got = [d for t, i, d, s in peer.frames(mark, sent=False) if i == reply_id]
        ends = [k for k, d in enumerate(got) if d[0] & 0x80]
        return got[:ends[0] + 1] if ends else None

    expect(peer.wait(lambda: reply() is not None, 10), "no reply frames on 0x%x" % reply_id)
    message = reassemble(reply())
    expect(message is not None, "reply frames do not reassemble: %s" % [d.hex() for d in reply()])
    expect(message[0] & 0x1F == 3 and not message[0] & 0x80, "reply header %02x" % message[0])
    expect(b"MIRT-SIM" in message, "no board module record in the reply: %s" % message)
    print("request answered: %d bytes in %d frames" % (len(message), len(reply())))

    expect(peer.wait(lambda: any(i == mcast for t, i, d, s in peer.frames(mark, sent=False)), 5),
           "no keep-alive multicast on 0x%x" % mcast)
    expect(n5.alive(), "n5 ended")
finally:
    peer.close()
print("peer done")
PY

run_driver "peer done"
echo "PASS: QAL over DeviceNet in zelapp-mirt against the peer"
exit 0
