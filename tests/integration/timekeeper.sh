#!/bin/sh
# The cabinet's one wall clock on the running program: nodes 1, 5 and 6 on
# one simulated CAN bus, each clock set to a different time first. Node 1 is
# the clock master from its start-up. Node 5 is made to follow it by node
# 1's QAL connect handler: a UDP client asks node 1 (256/3) for a QAL
# connection to "mac5" over DeviceNet, and node 1 logs "TimeKeeper setup on
# devnet 1, mac 5: OK". Node 6 is made to follow it from node 1's console,
# which sets attribute 1 of its time keeper (class 0x68) to 1 with "devnet".
# Then:
# - node 1 sends one clock frame (group 1 message 0 of MAC 1, id 0x001) a
#   second, 8 bytes: seconds and nanoseconds little-endian (seen on the bus
#   by a peer of dnpeer.py);
# - "rtc" on nodes 5 and 6 shows node 1's time within a few ms: each node's
#   clock minus the host's monotonic clock is taken from "rtc" read in a
#   short bracket of host time, and the slaves' figure compared with node
#   1's; their own sync statistics ("rtc stat") show the offsets they
#   measured against node 1's frames;
# - the slaves write their operating-system clock only through the sim
#   board (its record shows "clock_settime" with node 1's time), and the
#   host clock stays where it was;
# - a slave whose master falls silent marks its clock unsynchronised.
# With ZEL_TK_FIGURE_SECONDS=N the offsets are also sampled for N seconds
# and their median and worst printed (the figure; 0, the default, skips it).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work timekeeper "$@"

cat >"$work/driver.py" <<'PY'
import os, re, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node
from dnpeer import Bus

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")


def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)


def command(node, line, timeout=20, poll=0.1):
    """Runs line on the node's console; its output once the shell has shown
    the result code ("$<code>"), and the host's monotonic times (s) of the
    write and of the first read that saw the end."""
    start = len(node.text())
    node.proc.stdin.write((line + "\n").encode())
    t0 = time.monotonic()
    node.proc.stdin.flush()
    end = t0 + timeout
    while time.monotonic() < end:
        out = node.text()[start:]
        if DONE.search(out):
            return out, t0, time.monotonic()
        time.sleep(poll)
    raise SystemExit("FAIL: %r on %s did not end: %r" % (line, node.name, node.text()[start:]))


# The result line; it may follow the prompt of the line before, when the
# command was written before the shell showed that prompt.
DONE = re.compile(r"(^|\n|>)\$\d+\n")
RTC = re.compile(r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d+)\n")


def clock_minus_host(node):
    """The node's clock minus the host's monotonic clock (s), and the
    uncertainty of that figure (half the bracket of the reading)."""
    best = None
    for _ in range(5):
        out, t0, t1 = command(node, "rtc", poll=0.001)
        m = RTC.search(out)
        expect(m, "rtc on %s: %r" % (node.name, out))
        y, mo, d, h, mi, s, ms = (int(x) for x in m.groups())
        # The nodes run in the host's time zone; only differences matter.
        t = time.mktime((y, mo, d, h, mi, s, 0, 0, -1)) + ms / 1000.0
        if best is None or t1 - t0 < best[1] * 2:
            best = (t - (t0 + t1) / 2, (t1 - t0) / 2)
    return best


def host_realtime():
    return time.clock_gettime(time.CLOCK_REALTIME)


PORT, MPORT = 12606, 12595


def qal_connect(address):
    """256/3 to node 1 over UDP for a QAL connection on port "can1": the
    connection's index (a tagged integer)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    body = [0xFF, 1, 3] + list(b"can1") + [0] + list(address.encode()) + [0]
    end = time.monotonic() + 30
    try:
        while True:
            sock.sendto(bytes([1] + body) + (1).to_bytes(2, "big"), ("127.0.0.1", PORT))
            try:
                msg = sock.recvfrom(4096)[0][:-2]
                while not msg or msg[0] & 0x1F != 1:   # an empty datagram is no reply
                    msg = sock.recvfrom(4096)[0][:-2]
            except socket.timeout:
                expect(time.monotonic() < end, "node 1 does not answer on UDP")
                continue
            expect(len(msg) == 2 and not msg[0] & 0x80 and msg[1] >> 4 == 0, "256/3 answered %s" % msg.hex())
            return (msg[1] & 0x0F) - 8
    finally:
        sock.close()


host_before = host_realtime()
spy = Bus(os.path.join(bus_root, "can0"), "spy")
saved = dict(os.environ)
os.environ.update({"ZEL_QAL_PORT": str(PORT), "ZEL_QAL_MCAST_PORT": str(MPORT), "ZEL_QAL_BIND": "127.0.0.1"})
n1 = Node(mirt, work, "n1", 1, 0x100001, bus_root)
os.environ.clear()
os.environ.update(saved)
n5 = Node(mirt, work, "n5", 5, 0x100005, bus_root)
n6 = Node(mirt, work, "n6", 6, 0x100006, bus_root)
for n in (n1, n5, n6):
    expect(n.wait_text("Init User Shell", 60), "%s: no console shell" % n.name)
expect("\tTimeKeeper created\n" in n1.text(), "node 1 made no time keeper: %r" % n1.text())
# Clocks far apart before the time keeping starts.
for n, when in ((n1, "2031-03-04 05:06:07"), (n5, "2029-01-01 00:00:00"), (n6, "2033-12-31 23:00:00")):
    out, _, _ = command(n, "rtc set " + when)
    expect("$0" in out, "rtc set on %s: %r" % (n.name, out))
# Node 1 is on line once its duplicate MAC id check is over; its clock
# frames then come once a second.
frames = []
end = time.monotonic() + 30
while len(frames) < 3 and time.monotonic() < end:
    f = spy.receive()
    if f is not None and f[0] == 0x001:
        frames.append((time.monotonic(), f[1]))
spy.close()
expect(len(frames) >= 3, "no clock frames of node 1: %r" % frames)
for _, data in frames:
    expect(len(data) == 8, "clock frame of %d bytes" % len(data))
sec = struct.unpack("<II", frames[-1][1])[0]
expect(abs(sec - time.mktime((2031, 3, 4, 5, 6, 7, 0, 0, -1))) < 120, "clock frame seconds %d" % sec)
# The gaps are taken from the frames' own times, as node 1 sent them: the
# time this driver read a frame is the host's, which may run it late.
stamps = [s + ns / 1e9 for s, ns in (struct.unpack("<II", data) for _, data in frames)]
gaps = [b - a for a, b in zip(stamps, stamps[1:])]
expect(all(0.7 < g < 1.5 for g in gaps), "clock frame gaps %r (read %r s apart)" %
       (gaps, [b[0] - a[0] for a, b in zip(frames, frames[1:])]))
print("node 1: clock frames every %s s" % ", ".join("%.2f" % g for g in gaps))

# Node 5 follows node 1 once node 1 has a QAL connection to it.
command(n1, "startqalserver")
command(n1, "log o")   # node 1's log records on its console
qal_connect("mac5")
expect(n1.wait_text("TimeKeeper setup on devnet 1, mac 5: OK", 30),
       "node 1 did not set node 5 up: %r" % n1.text()[-2000:])
print("node 5 set up by node 1's QAL connect handler")
# Node 6 follows node 1 as node 1's console sets it up.
end = time.monotonic() + 30
while True:
    out, _, _ = command(n1, "devnet 1 6 104 1 1 1")
    if "$0" in out or time.monotonic() > end:
        break
    time.sleep(1)
expect("$0" in out, "node 1 could not set node 6 up: %r" % out)
# A second set-up of a slave is refused: it follows node 1 already.
out, _, _ = command(n1, "devnet 1 5 104 1 1 1")
expect("$0" not in out, "second set-up of node 5 accepted: %r" % out)
for n in (n5, n6):
    n.recorded_before = open(os.path.join(work, n.name + ".rec")).read() if os.path.exists(
        os.path.join(work, n.name + ".rec")) else ""
time.sleep(8)
for n in (n5, n6):
    out, _, _ = command(n, "rtc v")
    expect("\tSynchronized : true\n" in out, "%s not synchronised: %r" % (n.name, out))

ref, ref_err = clock_minus_host(n1)
worst = 0.0
for n in (n5, n6):
    off, err = clock_minus_host(n)
    ref2, ref_err2 = clock_minus_host(n1)
    diff = off - (ref + ref2) / 2
    bound = err + max(ref_err, ref_err2) + abs(ref2 - ref) / 2
    print("node %d: clock minus node 1's %+.1f ms (reading uncertainty +-%.1f ms)" %
          (n.mac, diff * 1000, bound * 1000))
    expect(abs(diff) < 0.02 + bound, "node %d off by %.1f ms" % (n.mac, diff * 1000))
    worst = max(worst, abs(diff))
    out, _, _ = command(n, "rtc stat")
    print("node %d sync statistics:\n%s" % (n.mac, out))
print("slaves within %.1f ms of node 1" % (worst * 1000))

# The figure over a longer run (ZEL_TK_FIGURE_SECONDS, e.g. 60): each slave's
# offset from node 1 sampled again and again, median and worst.
span = float(os.environ.get("ZEL_TK_FIGURE_SECONDS", "0"))
if span > 0:
    offsets = {5: [], 6: []}
    end = time.monotonic() + span
    while time.monotonic() < end:
        for n in (n5, n6):
            ref, _ = clock_minus_host(n1)
            off, _ = clock_minus_host(n)
            ref2, _ = clock_minus_host(n1)
            offsets[n.mac].append((off - (ref + ref2) / 2) * 1000)
    for mac, v in offsets.items():
        v.sort()
        print("FIGURE node %d vs node 1 over %.0f s: %d samples, median %+.2f ms, worst %.2f ms"
              % (mac, span, len(v), v[len(v) // 2], max(abs(x) for x in v)))

# The OS clock writes went to the sim board's record with node 1's time;
# the host clock did not move.
for n in (n5, n6):
    rec = open(os.path.join(work, n.name + ".rec")).read()
    writes = [int(x) for x in re.findall(r"^clock_settime (\d+)\.", rec, re.M)]
    expect(writes, "%s wrote no OS clock: %r" % (n.name, rec))
    expect(abs(writes[-1] - time.mktime((2031, 3, 4, 5, 6, 7, 0, 0, -1))) < 300,
           "%s wrote %d, not node 1's time" % (n.name, writes[-1]))
host_after = host_realtime()
expect(0 <= host_after - host_before < 600, "host clock moved: %r -> %r" % (host_before, host_after))
expect(host_after < time.mktime((2029, 1, 1, 0, 0, 0, 0, 0, -1)), "host clock set forward")
print("OS clock writes recorded by the sim board; host clock untouched")

# Node 1 gone: the slaves mark their clocks unsynchronised within seconds.
n1.stop()
time.sleep(7)
for n in (n5, n6):
    out, _, _ = command(n, "rtc v")
    expect("\tSynchronized : false\n" in out, "%s still synchronised without a master: %r" % (n.name, out))
print("slaves unsynchronised without node 1")
for n in (n5, n6):
    expect(n.alive(), "%s ended" % n.name)
    n.stop()
print("time keeping done")
PY

ZEL_TK_FIGURE_SECONDS=${ZEL_TK_FIGURE_SECONDS:-0} python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "driver"; }
grep -q "time keeping done" "$work/driver.log" || { cat "$work/driver.log" >&2; fail "driver did not finish"; }
cat "$work/driver.log"
echo "PASS: DeviceNet time keeping of zelapp-mirt"
exit 0
