#!/bin/sh
# The count of frames lost on the simulated CAN bus, on the running
# program: nodes 5 and 6 on one bus.
#   - A socket on the bus that never reads, with a FIFO at its count's name
#     ("<socket>.lost") and its queue full: node 5 loses the frames for it
#     and goes on; "who" answers at once and finds node 6, node 6 reaches
#     node 5 ("node 5 ver").
#   - Node 6 stopped (SIGSTOP) while node 5 and a peer on the bus
#     (tests/support/simbus.py) send it far more frames than its queue
#     holds: its count file keeps its 4 bytes, holds what node 6's
#     "can stat" shows as "Overflow count", and "can clear" sets both back
#     to 0.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work canlost "$@"

cat >"$work/driver.py" <<'PY'
import os, re, signal, socket, stat, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect
import simbus

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" else 1

n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root)
n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root)
for n in (n5, n6):
    n.wait_shell()


def online(node):
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if "Network Status (NS) : Online\n" in node.command("state"):
            return True
        time.sleep(0.5)
    return False


expect(online(n5) and online(n6), "the nodes did not come on line")


def timed(node, line, timeout):
    t0 = time.monotonic()
    out = node.command(line, timeout)
    return out, time.monotonic() - t0


# ---- a FIFO at a silent socket's count name
silent = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
silent_path = os.path.join(bus, "silent.can")
silent.bind(silent_path)
os.mkfifo(silent_path + ".lost", 0o600)
# Its queue full: whatever comes next for it is lost.
filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
filler.setblocking(False)
queued = 0
try:
    while queued < 100000:
        filler.sendto(bytes(16), silent_path)
        queued += 1
except BlockingIOError:
    pass
filler.close()
out, who_took = timed(n5, "who", 20 * slow)
expect("Node with Mac Id 6:" in out, "who next to a FIFO: %r" % out)
expect(who_took < 10 * slow, "who next to a FIFO took %.1f s" % who_took)
out, ver_took = timed(n6, "node 5 ver", 20 * slow)
expect("** Application  :" in out, "node 5 ver next to a FIFO: %r" % out)
expect(stat.S_ISFIFO(os.lstat(silent_path + ".lost").st_mode), "the FIFO was replaced")
silent.close()
os.unlink(silent_path)
os.unlink(silent_path + ".lost")
print("a FIFO at a full socket's count name: who answered in %.1f s, node 5 ver in %.1f s" % (who_took, ver_took))


# ---- node 6 stopped: its count keeps its size and clears
def sock_of(node):
    names = [e for e in os.listdir(bus) if e.startswith("%d-" % node.proc.pid) and e.endswith(".can")]
    expect(len(names) == 1, "node %s's sockets on can0: %r" % (node.name, names))
    return os.path.join(bus, names[0])


def overflow(node):
    out = node.command("can stat")
    m = re.search(r"'can0':\n(?:\t.*\n)*?\t\tOverflow count  : (\d+)", out)
    expect(m, "no overflow count in %r" % out)
    return int(m.group(1))


count = sock_of(n6) + ".lost"
n6.command("can clear")
expect(os.path.getsize(count) == 4 and simbus.lost_count(count) == 0, "count after can clear at start")
peer = simbus.Sender(bus, "peer.can")
os.kill(n6.proc.pid, signal.SIGSTOP)
try:
    for i in range(3000):
        # An identifier above the 2032 that the nodes take: ignored.
        peer.send(bytes([0, 0, 0x07, 0xF5, 1, 0, 0, 0, i & 255]) + bytes(7))
    n5.command("who")          # node 5's own frames for node 6 are lost too
    size, lost = os.path.getsize(count), simbus.lost_count(count)
finally:
    os.kill(n6.proc.pid, signal.SIGCONT)
peer.close()
expect(size == 4, "the count file grew to %d bytes" % size)
expect(lost is not None and lost > 2000, "lost frames counted: %r" % lost)
# Node 5 may lose a frame more while node 6 empties its queue.
before = simbus.lost_count(count)
shown = overflow(n6)
after = simbus.lost_count(count)
expect(before <= shown <= after, "can stat shows %d, the file holds %r .. %r" % (shown, before, after))
out = n6.command("can clear")
expect("statistics cleared" in out, "can clear: %r" % out)
expect(overflow(n6) == 0, "can stat after can clear")
expect(os.path.getsize(count) == 4 and simbus.lost_count(count) == 0,
       "the count file after can clear: %d bytes, %r" % (os.path.getsize(count), simbus.lost_count(count)))
print("node 6 stopped: %d frames lost, the count file 4 bytes; can clear set it to 0" % lost)

for n in (n5, n6):
    expect(n.alive(), "%s ended" % n.name)
    n.stop()
print("count done")
PY

run_driver "count done"
echo "PASS: the count of lost frames never holds a sender, keeps its size and clears"
exit 0
