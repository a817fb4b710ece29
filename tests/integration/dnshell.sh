#!/bin/sh
# The remote shell over DeviceNet: nodes 5 and 6 on one simulated CAN bus,
# with a peer of tests/support/dnpeer.py (MAC 9, another vendor and device
# type) that also watches every frame. From node 5's console "node 6 ver"
# prints node 6's "ver" output, a command that fails on node 6 gives its
# result, two node commands within a second share one connection (one
# claim of "CommandServer" on the bus), "rlogin 6" gives an interactive
# session that "exit" ends; the peer, which is no board of this system, is
# refused "CommandServer" and cannot write to node 6's shell.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work dnshell "$@"

cat >"$work/driver.py" <<'PY'
import os, re, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
PEER = 9
SUB = "\x1a"


def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def send(node, line):
    node.proc.stdin.write((line + "\n").encode())
    node.proc.stdin.flush()


def wait_out(node, start, what, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        out = node.text()[start:]
        if what in out:
            return out
        time.sleep(0.05)
    raise SystemExit("FAIL: no %r on %s: %r" % (what, node.name, node.text()[start:]))


def command(node, line, timeout=30):
    """Runs line on the node's console; its output up to the result line."""
    start = len(node.text())
    send(node, line)
    return wait_out(node, start, "\n$", timeout)


def result(out):
    codes = re.findall(r"\n\$(-?\d+)\n", "\n" + out)
    return int(codes[-1]) if codes else None


def claims(frames):
    """First fragments of open-by-name requests to the stream class."""
    return [d for t, i, d, s in frames
            if len(d) >= 4 and d[0] & 0x80 and d[1] & 0xC0 == 0 and d[2] == 0x46 and d[3] == 0x6A]


peer = dn.Peer(os.path.join(bus_root, "can0"), PEER, name="peer")
try:
    expect(peer.check_mac(), "the peer's MAC id check failed")
    n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root)
    n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root)
    for n in (n5, n6):
        expect(n.wait_text("Init User Shell", 60), "%s: no console shell" % n.name)
    for mac in (5, 6):
        end = time.monotonic() + 20
        while peer.probe(mac) is None and time.monotonic() < end:
            pass

    own = command(n6, "ver")
    body = own[own.index("\n") + 1:own.rindex("\n$")] if "\n" in own else own
    expect(len(body) > 10, "ver on node 6: %r" % own)

    mark = peer.mark()
    t0 = time.monotonic()
    out = command(n5, "node 6 ver")
    t1 = time.monotonic()
    expect(body in out, "node 6 ver: %r, node 6's own: %r" % (out, body))
    expect(result(out) == 0, "node 6 ver result: %r" % out)
    t2 = time.monotonic()
    out = command(n5, "node 6 node 64 x")
    t3 = time.monotonic()
    expect("Illegal DeviceNet number or Mac Id: '64'" in out, "remote failure text: %r" % out)
    expect(result(out) == 3, "remote failure result: %r" % out)
    got = claims(peer.frames(mark))
    expect(len(got) == 1, "two node commands within a second: %d claims" % len(got))
    print("node: remote output and result, one connection for both commands")
    print("(node 6 ver with a new connection %.2f s, the next command on it %.2f s)" % (t1 - t0, t3 - t2))

    # The connection is given up a second after the last use.
    time.sleep(2.5)
    mark = peer.mark()
    out = command(n5, "node 6 ver")
    expect(body in out and len(claims(peer.frames(mark))) == 1, "node after the idle time: %r" % out)
    print("node: a new connection after the idle time")

    start = len(n5.text())
    send(n5, "rlogin 6")
    wait_out(n5, start, "logged on, exit to leave\n")
    wait_out(n5, start, "6>")
    at = len(n5.text())
    send(n5, "ver")
    wait_out(n5, at, body)
    send(n5, "exit")
    out = wait_out(n5, start, "logging off\n")
    out = wait_out(n5, start, "logging off\n$0")
    print("rlogin: interactive session on node 6, ended by exit")

    # The peer is no board of this system: refused, and the refusal logged.
    out = command(n6, "log o")
    expect("log display is ON" in out, "log o: %r" % out)
    logged = len(n6.text())
    c = peer.open(6, group=3, source_msg=4)
    name = bytes([13]) + b"CommandServer"
    first = c.request(0x46, 0x6A, 0, name)
    refused = bytes([0x94, 0x0F, 0xFF])
    if first != refused:
        # An unknown peer's claim holds the stream until its identity is
        # read; then the claim is withdrawn.
        expect(len(first) == 3 and first[0] == 0xC6, "first claim by the peer: %s" % first.hex())
        inst = first[1] | first[2] << 8
        end = time.monotonic() + 10
        state = None
        while time.monotonic() < end:
            state = c.request(0x0E, 0x6A, inst, [2])
            if state == bytes([0x8E, 0]):
                break
            time.sleep(0.2)
        expect(state == bytes([0x8E, 0]), "stream state after the check: %s" % state.hex())
        print("peer: claim held until its identity was read, then withdrawn")
    again = c.request(0x46, 0x6A, 0, name)
    expect(again == refused, "claim by a refused peer: %s" % again.hex())
    w = c.request(0x10, 0x6A, 1, [4, 0x40] + list(b"ver\n"))
    expect(w == refused, "write to a server pipe by a refused peer: %s" % w.hex())
    wait_out(n6, logged, "node 9 is no board of this system (other device): shell refused", 5)
    wait_out(n6, logged, "CommandServer refused to node 9", 5)
    print("peer: refused CommandServer")

    # Boards still reach each other afterwards.
    out = command(n5, "node 6 ver")
    expect(body in out, "node after the refusal: %r" % out)
    for n in (n5, n6):
        expect(n.alive(), "%s ended" % n.name)
        n.stop()
finally:
    peer.close()
print("commands done")
PY

python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "driver"; }
grep -q "commands done" "$work/driver.log" || { cat "$work/driver.log" >&2; fail "driver did not finish"; }
cat "$work/driver.log"
echo "PASS: remote shell over DeviceNet"
exit 0
