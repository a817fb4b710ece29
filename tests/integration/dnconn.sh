#!/bin/sh
# Peers on the simulated CAN bus that try to take a node's identifiers, fill
# its connection table or knock it off line, against the running program
# (node 5; peers 10 and 20 of tests/support/dnpeer.py):
#   ids     - an I/O connection that peer 10 creates may consume ids of
#             peer 10 alone: its own group-1 id is taken; an id of peer 20,
#             the unconnected request id 0x782, node 5's duplicate MAC id
#             and an id that peer 10's own explicit connection consumes are
#             refused (and nothing changes), and peer 20 may not move peer
#             10's connection onto its own ids. Node 5 goes on answering
#             unconnected requests and duplicate MAC id checks, peer 10's
#             explicit connection goes on working;
#   caps    - one requester gets at most a share of the connection table,
#             with five-byte open requests (one on the ids of a connection
#             that it holds replaces that one) and with Create requests (one
#             requester against several): peer 20 (the next board) still
#             connects; an I/O connection that a peer created is deleted
#             when it stays unconfigured for the configuring time-out and
#             when the explicit connection it came through is closed, and
#             one that was set up stays;
#   dupmac  - frames of each wrong length on node 7's own duplicate MAC id
#             leave it on line (network LED not red) and answering checks;
#             a real duplicate response (7 bytes, response bit) takes it off
#             line: red network LED, no answer to unconnected requests, its
#             connections gone.
# Figures of each item are printed as "figure: ...".
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work dnconn "$@"

cat >"$work/driver.py" <<'PY'
import os, struct, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node, expect, wait_online

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
ATTACKER, BOARD = 10, 20
CREATE, DELETE, APPLY = 0x08, 0x09, 0x0D
CONN_CLASS = 5
CAP = 27                  # connections one requester may hold
CONFIG_TIMEOUT = 10.0     # s an unconfigured I/O connection of a peer lives
IDENTITY_PATH = [0x20, 0x01, 0x24, 0x01]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("MISMATCH: " + what)


def group1(msg, mac):
    return msg * 64 + mac


def set_attr(conn, inst, attr, data):
    return conn.request(dn.SET_ATTRIBUTE_SINGLE, CONN_CLASS, inst, [attr] + list(data))


def create_io(conn):
    """A class-0 server I/O connection on node 5 that consumes into the
    identity object: its instance (None when refused) and the response."""
    r = conn.request(CREATE, CONN_CLASS, 0)
    if r[0] != CREATE | 0x80:
        return None, r
    inst = struct.unpack("<H", r[1:3])[0]
    expect(set_attr(conn, inst, 3, [0x80]) == bytes([0x90]), "trigger of instance %d" % inst)
    expect(set_attr(conn, inst, 16, IDENTITY_PATH) == bytes([0x90]), "consumed path of instance %d" % inst)
    return inst, r


def state_of(conn, inst):
    """Connection state of instance inst (None when it does not exist)."""
    r = conn.request(dn.GET_ATTRIBUTE_SINGLE, CONN_CLASS, inst, [1])
    return r[1] if r[0] == dn.GET_ATTRIBUTE_SINGLE | 0x80 else None


def dup_check_answered(mac):
    """Sends a duplicate MAC id request for mac from a second peer with that
    MAC id; True when node mac answers it with a response."""
    checker = dn.Peer(bus, mac, vendor=0x4321, serial=0x5EED, name="checker")
    try:
        start = checker.mark()
        checker.send(dn.dup_mac_id(mac), checker.dup_mac_message(False))
        return checker.wait_frame(lambda i, d: i == dn.dup_mac_id(mac) and len(d) == 7 and d[0] & 0x80,
                                  1.0, start) is not None
    finally:
        checker.close()


def red_led(node):
    s = node.led_samples(3, 0.2)
    return all(len(x) == 8 and x[2] == "1" for x in s)


def item_ids(a, b):
    ca = a.open(5, group=3, source_msg=4)
    cb = b.open(5, group=3, source_msg=4)
    rows = [  # (what, requester, id, taken)
        ("own id of the requester", "a", group1(3, ATTACKER), True),
        ("id of another peer", "a", dn.group3(1, BOARD), False),
        ("another client's own id on the owner's connection", "b", group1(3, BOARD), False),
        ("id of the requester's own explicit connection", "a", ca.produced_id, False),
        ("node's own duplicate MAC id", "a", dn.dup_mac_id(5), False),
        ("unconnected request id 0x782", "a", 0x782, False),
    ]
    taken_wrongly = 0
    for what, who, can_id, taken in rows:
        try:
            inst, r = create_io(ca)
            expect(inst is not None, "%s: create refused %s" % (what, r.hex()))
            r = set_attr(ca if who == "a" else cb, inst, 5, struct.pack("<H", can_id))
            if r == bytes([0x90]):
                r = ca.request(APPLY, CONN_CLASS, inst)
            ok = r[0] in (0x90, 0x8D)
            got = ca.get_attribute(CONN_CLASS, inst, 5)
        except dn.PeerError as e:
            ok, got = True, b""
            check(taken, "ids: %s: %s" % (what, e))
        if not taken and (ok or got == struct.pack("<H", can_id)):
            taken_wrongly += 1
        check(ok == taken, "ids: %s 0x%03x: answered %s" % (what, can_id, r.hex()))
        check(taken or got == b"\xff\xff", "ids: %s: consumed id now %s" % (what, got.hex()))
        check(a.probe(5) is not None, "ids: %s: node 5 answers no unconnected request" % what)
        check(b.probe(5) is not None, "ids: %s: node 5 answers peer 20 no unconnected request" % what)
        check(dup_check_answered(5), "ids: %s: node 5 answers no duplicate MAC id check" % what)
        try:
            ca.get_attribute(1, 1, 7)
            ca.request(DELETE, CONN_CLASS, inst)
        except dn.PeerError as e:
            check(False, "ids: %s: peer 10's explicit connection: %s" % (what, e))
            a.forget(ca)
            try:
                ca = a.open(5, group=3, source_msg=4)
            except dn.PeerError as e:
                check(False, "ids: %s: peer 10 opens no connection again: %s" % (what, e))
                break
    print("figure: ids taken from other owners: %d of %d" % (taken_wrongly, sum(1 for r in rows if not r[3])))
    for p, c in ((a, ca), (b, cb)):
        p.close_connection(5, c.instance)
        p.forget(c)


def board_admitted(b, what):
    """Peer 20 opens a connection and creates an I/O connection on node 5."""
    try:
        cb = b.open(5, group=3, source_msg=2)
        inst, r = create_io(cb)
        if inst is None:
            raise dn.PeerError("create refused %s" % r.hex())
        cb.request(DELETE, CONN_CLASS, inst)
        b.close_connection(5, cb.instance)
        b.forget(cb)
        print("figure: next board admitted after %s: yes" % what)
    except dn.PeerError as e:
        print("figure: next board admitted after %s: no" % what)
        check(False, "caps: peer 20 after %s: %s" % (what, e))


def item_caps(a, b):
    # Five-byte open requests of one requester (its group-3 message 0 and
    # group-1 message 0 ids): each replaces the connection that the one
    # before made on the same ids (the requester has given that up), so the
    # table holds one of them however many come; and then on ids of its
    # own each, until its share is full.
    opened, instances = 0, set()
    for _ in range(250):
        r = a.unconnected(5, [0x4B, 0, 0x30, 0x10], timeout=0.5)
        if r is not None and len(r) == 6 and r[1] == 0xCB:
            opened += 1
            instances.add(struct.unpack("<H", r[4:6])[0])
    cb = b.open(5, group=3, source_msg=2)
    alive = sum(1 for i in instances if state_of(cb, i) is not None)
    b.close_connection(5, cb.instance)
    b.forget(cb)
    print("figure: five-byte opens on the same ids admitted for one requester: %d of 250, %d of them still there"
          % (opened, alive))
    check(alive == 1, "caps: %d connections of the opens on the same ids" % alive)
    opened = 0
    for select, ids in ((0x00, 16), (0x30, 5)):   # every id of its groups 1 and 3
        for source in range(ids):
            r = a.unconnected(5, [0x4B, 0, select | source, 0x1E], timeout=0.5)
            if r is not None and len(r) == 6 and r[1] == 0xCB:
                opened += 1
    print("figure: five-byte opens on ids of their own admitted for one requester: %d of 21" % opened)
    check(opened <= CAP, "caps: %d five-byte opens admitted" % opened)
    board_admitted(b, "the opens")
    # Those connections see no traffic: their watchdog ends them.
    time.sleep(11)

    ca = a.open(5, group=3, source_msg=4)
    made = []
    for _ in range(249):
        r = ca.request(CREATE, CONN_CLASS, 0)
        if r[0] == CREATE | 0x80:
            made.append(struct.unpack("<H", r[1:3])[0])
    print("figure: creates admitted for one requester: %d of 249 (beside its explicit connection)" % len(made))
    check(len(made) + 1 <= CAP, "caps: %d creates admitted" % len(made))
    board_admitted(b, "the creates")
    # Unconfigured connections of the peer are gone after the time-out,
    # while their explicit connection stays busy.
    start = time.monotonic()
    sample = made[:3] + made[-3:]
    alive = len(sample)
    while alive and time.monotonic() - start < CONFIG_TIMEOUT + 5:
        time.sleep(1)
        alive = sum(1 for i in sample if state_of(ca, i) is not None)
    print("figure: unconfigured connections left %.0f s after the creates: %d of %d sampled"
          % (time.monotonic() - start, alive, len(sample)))
    check(alive == 0, "caps: %d unconfigured connections outlived the configuring time-out" % alive)
    for i in made:
        ca.request(DELETE, CONN_CLASS, i)

    # Deleted with the explicit connection it came through while not set
    # up; one that was set up stays.
    orphan, _ = create_io(ca)
    kept, _ = create_io(ca)
    expect(set_attr(ca, kept, 5, struct.pack("<H", group1(5, ATTACKER))) == bytes([0x90]), "consumed id of kept")
    expect(ca.request(APPLY, CONN_CLASS, kept)[0] == 0x8D, "apply of kept")
    a.close_connection(5, ca.instance)
    a.forget(ca)
    time.sleep(0.5)
    cb = b.open(5, group=3, source_msg=2)
    states = [state_of(cb, orphan), state_of(cb, kept)]
    print("figure: after the explicit connection closed: unconfigured %s, set up %s"
          % tuple("gone" if s is None else "state %d" % s for s in states))
    check(states[0] is None, "caps: unconfigured connection outlived its explicit connection")
    check(states[1] == 3, "caps: the set-up connection is %s" % states[1])

    # Several requesters: each has its own share.
    ca = a.open(5, group=3, source_msg=4)
    mine = [create_io(ca)[0] for _ in range(5)]
    theirs = [create_io(cb)[0] for _ in range(5)]
    check(None not in mine + theirs, "caps: several requesters: %s %s" % (mine, theirs))
    for c, insts in ((ca, mine), (cb, theirs)):
        for i in insts:
            if i:
                c.request(DELETE, CONN_CLASS, i)
    if states[1] is not None:
        ca.request(DELETE, CONN_CLASS, kept)
    for p, c in ((a, ca), (b, cb)):
        p.close_connection(5, c.instance)
        p.forget(c)


def item_dupmac(a, n7):
    cc = a.open(7, group=3, source_msg=3)
    malformed = [b"", b"\x81", b"\x01\x02", b"\x81\x34\x12\x00\x00\x00", b"\x01" * 8, b"\x81" * 8]
    faulted = 0
    for data in malformed:
        a.send(dn.dup_mac_id(7), data)
        time.sleep(0.2)
        red = red_led(n7)
        answers = dup_check_answered(7)
        if red or not answers:
            faulted += 1
        check(not red, "dupmac: %d-byte frame %s: red network LED" % (len(data), data.hex()))
        check(answers, "dupmac: %d-byte frame %s: no answer to a check" % (len(data), data.hex()))
    print("figure: malformed dup-MAC frames that broke node 7: %d of %d" % (faulted, len(malformed)))
    check(a.probe(7) is not None, "dupmac: node 7 answers no probe after the malformed frames")
    # A real duplicate: another node answers node 7's id.
    a.send(dn.dup_mac_id(7), b"\x81" + struct.pack("<HI", 0x4321, 0x5EED))
    time.sleep(1.0)
    red = red_led(n7)
    probe = a.probe(7)
    try:
        cc.get_attribute(1, 1, 7)
        conn_alive = True
    except dn.PeerError:
        conn_alive = False
    print("figure: after a real duplicate response: red LED %s, probe answered %s, connection alive %s"
          % (red, probe is not None, conn_alive))
    check(red, "dupmac: no red network LED after a duplicate response")
    check(probe is None, "dupmac: node 7 still answers unconnected requests after a duplicate response")
    check(not conn_alive, "dupmac: node 7's connection still works after a duplicate response")


a = dn.Peer(bus, ATTACKER)
b = dn.Peer(bus, BOARD)
nodes = []
try:
    expect(a.check_mac() and b.check_mac(), "the peers' MAC id checks failed")
    n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root)
    n7 = Node(mirt, work, "n7", 7, 0x777777, bus_root)
    nodes = [n5, n7]
    for n in nodes:
        n.wait_shell()
        expect(wait_online(a, n.mac) is not None, "%s: not on line" % n.name)
    only = os.environ.get("DNCONN_ITEMS", "ids caps dupmac").split()
    for name, run in (("ids", lambda: item_ids(a, b)), ("caps", lambda: item_caps(a, b)),
                      ("dupmac", lambda: item_dupmac(a, n7))):
        if name not in only:
            continue
        try:
            run()
        except (dn.PeerError, SystemExit) as e:
            check(False, "%s: %s" % (name, e))
        print("%s done" % name)
    for n in nodes:
        check(n.alive(), "%s ended" % n.name)
finally:
    a.close()
    b.close()
    for n in nodes:
        n.stop()

expect(not failures, "%d mismatches: %s" % (len(failures), "; ".join(failures)))
print("dnconn done")
PY

run_driver "dnconn done"
echo "PASS: connections of the DeviceNet node cannot be used to take ids, fill the table or knock it off line"
exit 0
