#!/bin/sh
# QAL from one board to another over DeviceNet in the running program:
# nodes 1, 5 and 6 on one simulated CAN bus; node 1 also serves QAL on UDP.
# A client on UDP asks node 1 (256/3) for connections to "mac5" and "mac6"
# on port "can1" and then reaches those nodes by node paths through node 1,
# which forwards over DeviceNet; every reply carries the client's
# transaction id. It reads and writes the Lamp signal of SimStat on node 6
# (node 5's and node 1's stay as they were), asks node 6 for its device
# list with a request of 1998 bytes (1996 of them cross the bus, checked
# in node 1's capture) and gets the list of node 6's 120 extra devices
# back (its largest reply, in many frames). Node 6 killed: node 1's
# connection goes off line and forwarded requests fail at once; node 6
# started again: the connection is made again and reaches the new node.
# Prints the median round trip of a read through node 1 to node 6 beside
# one to node 1 itself (same client, same request).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work qalroute "$@"

cat >"$work/driver.py" <<'PY'
import os, socket, statistics, sys, time
sys.path.insert(0, sys.argv[1])
import dnpeer as dn
from dnnode import Node

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
PORT, MPORT = 12592, 12581


def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def text(s):
    return list(s.encode()) + [0]


def console(node, line):
    node.proc.stdin.write((line + "\n").encode())
    node.proc.stdin.flush()


def start(name, mac, serial, pcap=False, env=None):
    saved = dict(os.environ)
    os.environ.update(env or {})
    try:
        n = Node(mirt, work, name, mac, serial, bus_root, pcap=pcap)
    finally:
        os.environ.clear()
        os.environ.update(saved)
    expect(n.wait_text("Init User Shell", 60), "%s: no console shell" % name)
    return n


# ---------------------------------------------------------------- the client

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(10)
server = ("127.0.0.1", PORT)
state = {"txid": 0, "seq": 0}


def exchange(path, body):
    """Sends command bytes (through node path hops when given) with a fresh
    transaction id; the reply message, which must carry that id."""
    state["txid"] = (state["txid"] + 1) & 0x1F
    state["seq"] = (state["seq"] + 1) & 0xFFFF
    head = [0x40 | state["txid"]] + list(path) + [0] if path else [state["txid"]]
    sock.sendto(bytes(head) + bytes(body) + state["seq"].to_bytes(2, "big"), server)
    while True:
        data, _ = sock.recvfrom(4096)
        msg = data[:-2]
        if len(msg) > 0 and msg[0] & 0x1F == state["txid"]:
            return msg


def call(body, path=()):
    msg = exchange(path, body)
    expect(not msg[0] & 0x80, "error reply %s to %s via %s" % (msg.hex(), bytes(body[:16]).hex(), list(path)))
    return msg[1:]


def small(v):
    expect(len(v) == 1 and v[0] >> 4 == 0, "not a small integer: %s" % v.hex())
    return (v[0] & 0x0F) - 8


def lamp(path=()):
    return small(call([0, 3] + text("SimStat") + text("Lamp"), path))


def connections():
    """256/2: {index: (online, port, address)}."""
    b, i, out = call([0xFF, 1, 2]), 0, {}
    while i < len(b):
        flag = b[i]
        j = b.index(0, i + 1)
        k = b.index(0, j + 1)
        out[flag & 0x7F] = (bool(flag & 0x80), b[i + 1:j].decode(), b[j + 1:k].decode())
        i = k + 1
    return out


def wait_online(index, online, timeout):
    """True once connection index shows the online state asked for. A
    listing that gets no answer in time (node 1 slowed down far enough, as
    under ThreadSanitizer on one CPU) counts as not yet."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            c = connections().get(index)
        except socket.timeout:
            continue
        if c and c[0] == online:
            return True
        time.sleep(0.1)
    return False


def connect(address):
    """256/3 on port can1: the connection's index (a tagged integer)."""
    r = call([0xFF, 1, 3] + text("can1") + text(address))
    expect(len(r) == 1 and r[0] >> 4 == 0, "256/3 %s answered %s" % (address, r.hex()))
    return (r[0] & 0x0F) - 8


def reassemble(frames):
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


def bus_messages(pcap):
    """Fragmented QAL messages in a capture: per (id, fragment id) the
    frames up to each last frame, reassembled."""
    runs, out = {}, []
    for t, can_id, data in dn.read_pcap(pcap):
        if not data or can_id > 0x7EF or data[0] & 0x30 == 0:
            continue
        key = (can_id, data[0] & 0x30)
        runs.setdefault(key, []).append(data)
        if data[0] & 0x80:
            m = reassemble(runs.pop(key))
            if m is not None:
                out.append((can_id, m))
    return out


# ---------------------------------------------------------------- nodes

n1 = start("n1", 1, 0x010001, pcap=True,
           env={"ZEL_QAL_PORT": str(PORT), "ZEL_QAL_MCAST_PORT": str(MPORT), "ZEL_QAL_BIND": "127.0.0.1"})
n5 = start("n5", 5, 0x010005)
n6 = start("n6", 6, 0x010006)
console(n1, "startqalserver")
with open(os.path.join(n6.dir, "many.cfg"), "w") as f:
    f.write("ZEL:CFG_2.0::\n")
    for i in range(120):
        f.write('VARIABLEDEVICE:\n-name "RouteVar%03d" -unit 81\n' % i)
    f.write("CFG_END\n")
console(n6, "cfg load many.cfg")
expect(n6.wait_text("created 120 item(s)", 30), "n6: the devices were not made")

end = time.monotonic() + 20
while True:
    try:
        call([0xFF, 2, 1])
        break
    except socket.timeout:
        expect(time.monotonic() < end, "node 1 does not answer on UDP")

ports = call([0xFF, 1, 0])
# The port with this node's own address on it (node 1).
expect(b"\x00DeviceNet\x00\x01can1\x00mac1\x00" in ports, "256/0 without the DeviceNet creator's port: %r" % ports)
i5, i6 = connect("mac5"), connect("mac6")
expect(1 <= i5 <= 31 and 1 <= i6 <= 31 and i5 != i6, "indices %d %d" % (i5, i6))
expect(connect("MAC6") == i6, "256/3 made a second connection to mac6")
expect(wait_online(i5, True, 10) and wait_online(i6, True, 10), "connections not on line: %s" % connections())
expect(connections()[i6][1:] == ("can1", "mac6"), "256/2: %s" % connections())

# ---------------------------------------------------------------- devices by node path

expect(lamp() == 0 and lamp([i5]) == 0 and lamp([i6]) == 0, "a Lamp not off at first")
expect(call([0, 4] + text("SimStat") + text("Lamp") + [0x09], [i6]) == b"", "write on node 6")
expect(lamp([i6]) == 1, "node 6's Lamp not on after the write")
expect(lamp() == 0 and lamp([i5]) == 0, "the write reached another node")
print("read and write on node 6 through node 1: ok")

# ---------------------------------------------------------------- long messages
# 258/0 with a start name that fills the datagram (1998 message bytes):
# no device has that name, so the list starts at the first device.
name = "Z" * (1998 - 7)
listing = call([0xFF, 3, 0] + text(name), [i6])
expect(b"RouteVar000" in listing and len(listing) > 1200, "258/0 through node 1: %d bytes" % len(listing))
time.sleep(0.5)
msgs = bus_messages(n1.pcap)
sent = [m for i, m in msgs if len(m) == 1996 and name.encode() in m]
back = [m for i, m in msgs if m[1:] == listing]
expect(len(sent) == 1, "the request of 1996 bytes not on the bus whole: %s" % sorted(len(m) for i, m in msgs))
expect(len(back) == 1, "the reply of %d bytes not on the bus" % (len(listing) + 1))
print("request of %d bytes over the bus, reply of %d bytes back" % (len(sent[0]), len(back[0])))

# ---------------------------------------------------------------- round trips
# Same request (0/3 read), same client: through node 1 to node 6 and to
# node 1 itself, alternating so that both see the same load.
via, direct = [], []
for _ in range(60):
    t = time.perf_counter()
    lamp([i6])
    via.append(time.perf_counter() - t)
    t = time.perf_counter()
    lamp()
    direct.append(time.perf_counter() - t)
mv, md = statistics.median(via) * 1000, statistics.median(direct) * 1000
print("FIGURE round trip median of 60: via node 1 to node 6 %.2f ms, node 1 direct %.2f ms, ratio %.1f"
      % (mv, md, mv / md))

# ---------------------------------------------------------------- node 6 lost and back
n6.stop()
lost = time.monotonic()
expect(wait_online(i6, False, 5), "node 6 gone, connection still on line: %s" % connections())
print("node 6 gone: off line after %.1f s" % (time.monotonic() - lost))
msg = exchange([i6], [0, 3] + text("SimStat") + text("Lamp"))
expect(msg[0] & 0x80, "a request to the lost node did not fail: %s" % msg.hex())
expect(lamp([i5]) == 0, "node 5 lost too")
n6 = start("n6b", 6, 0x010006)
back_at = time.monotonic()
expect(wait_online(i6, True, 60), "node 6 back, connection not made again: %s" % connections())
print("node 6 back: on line again after %.1f s" % (time.monotonic() - back_at))
expect(lamp([i6]) == 0, "the new node 6 not reached")
expect(n1.alive() and n5.alive() and n6.alive(), "a node ended")
print("client done")
PY

python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "client"; }
grep -q "client done" "$work/driver.log" || { cat "$work/driver.log" >&2; fail "client did not finish"; }
cat "$work/driver.log"
echo "PASS: QAL through node 1 over DeviceNet to nodes 5 and 6"
exit 0
