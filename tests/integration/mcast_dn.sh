#!/bin/sh
# The data multicast with a DeviceNet node on line: node 5 (zelapp-mirt with
# the demo configuration, its QAL server on UDP and its protocol server on
# DeviceNet network 1) shares its simulated CAN bus with a peer
# (tests/support/dnpeer.py, MAC id 10). A QAL client on loopback, joined to
# the node's multicast group, subscribes Anin1's value with 258/5; while
# Flow1 moves loop 1 between 4 V and 8 V, the client counts the node's data
# telegrams and Anin1's values for one second, with the peer
#   1. on line only (it answers the node's duplicate MAC id checks),
#   2. holding an idle explicit connection to the node,
#   3. holding identifiers of the node's DeviceNet protocol server (a QAL
#      client on DeviceNet that subscribed nothing);
# each time the value goes out once per regulator cycle (at least 20 a
# second, at most one in a telegram), and nothing subscribed on UDP goes out
# on the DeviceNet multicast identifier.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work mcast_dn "$@"

cat >"$work/driver.py" <<'PY'
import os, shutil, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online
from qalclient import Client, join_group, text

mirt, work = sys.argv[2], sys.argv[3]
top = os.path.dirname(os.path.dirname(sys.argv[1]))
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
PEER, NODE, PORT = 10, 5, 12598

peer = dn.Peer(bus, PEER)
try:
    expect(peer.check_mac(), "the peer's own MAC id check failed")
    n5 = Node(mirt, work, "n5", NODE, 0x123456, bus_root, more={"ZEL_QAL_PORT": str(PORT)})
    shutil.copy(os.path.join(top, "demo", "zel.cfg"), n5.dir)
    n5.wait_shell()
    expect("created 8 item(s)" in n5.command("cfg load zel.cfg"), "demo configuration not loaded")
    n5.command("startqalserver")
    expect(wait_online(peer, NODE) is not None, "node 5 not on line")

    client = Client(PORT)
    group = join_group(12277, 0.05)

    def handle_of(name):
        found = client.call([0xFF, 3, 4] + text(name) + [0x08])
        return int.from_bytes(found[found.index(0) + 1:found.index(0) + 3], "big")

    anin1 = handle_of("Anin1") | 3
    key = anin1.to_bytes(2, "big")
    expect(client.call([0xFF, 3, 5] + list(key) + [0x80 | 3]) == b"", "subscribe Anin1")

    def count(seconds):
        """Data telegrams of the node and Anin1's values in them: (telegrams,
        values, the most values of Anin1 in one telegram)."""
        tele = vals = most = 0
        end = time.time() + seconds
        while time.time() < end:
            try:
                data, p = group.recvfrom(4096)
            except socket.timeout:
                continue
            if p[1] != client.server[1] or len(data) <= 2 or data[0] != 0:
                continue
            body, i, n = data[:-2], 1, 0
            while i + 4 < len(body):
                handle = body[i:i + 2]
                tag = body[i + 4] >> 4
                size = 9 if tag == 6 else 5 if tag in (4, 5) else tag + 1
                n += handle == key
                i += 4 + size
            tele += 1
            vals += n
            most = max(most, n)
        return tele, vals, most

    target = [8]

    def moving(what):
        """Moves loop 1 to the other end and counts for one second."""
        mark = peer.mark()
        out = client.call([0xFF, 2, 3] + text("zel FlowTarget ws SetPoint %d 0" % target[0]))
        expect(b"SetPoint" in out, "set point not written: %r" % out)
        target[0] = 12 - target[0]
        tele, vals, most = count(1.0)
        print("%s: %d data telegrams, %d values of Anin1 in one second" % (what, tele, vals))
        expect(vals >= 20, "%s: fewer than 20 values a second while loop 1 moves: %d" % (what, vals))
        expect(most <= 1, "%s: Anin1 %d times in one telegram" % (what, most))
        return mark

    moving("peer on line")

    c = peer.open(NODE, group=3, source_msg=4)
    moving("idle explicit connection")

    # The protocol server's identifiers: the peer becomes its client.
    end = time.monotonic() + 10
    r = c.request(8, 108, 0)
    while r[0] != 0x88 and time.monotonic() < end:
        time.sleep(0.1)
        r = c.request(8, 108, 0)
    expect(len(r) == 3 and r[0] == 0x88, "service 8 without data answered %s" % r.hex())
    r = c.request(8, 108, 0, list(struct.pack(">HH", 0x10A, 0x14A)))
    expect(len(r) == 7 and r[0] == 0x88, "service 8 with a pair answered %s" % r.hex())
    mcast, reply_id, request_id = struct.unpack(">HHH", r[1:7])
    peer.send(request_id, bytes([0x80]))   # a keep-alive: the client stays
    mark = moving("QAL client on DeviceNet")
    # The first frame of a message carries its header byte (the kind) behind
    # the control byte; the last frame has bit 7 of the control byte set.
    kinds, first = [], True
    for t, i, d, s in peer.frames(mark, sent=False):
        if i != mcast or not d:
            continue
        if first and len(d) > 1:
            kinds.append(d[1])
        first = bool(d[0] & 0x80)
    print("DeviceNet multicast: kinds %s" % sorted(set(kinds)))
    expect(0 not in kinds and 5 not in kinds, "data on the DeviceNet multicast, subscribed on UDP only")
    expect(n5.alive(), "n5 ended")
finally:
    peer.close()
print("peer done")
PY

run_driver "peer done"
echo "PASS: data multicast of zelapp-mirt with a DeviceNet node on line"
exit 0
