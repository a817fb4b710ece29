#!/bin/sh
# A count file of lost frames changed under the running program never ends
# or holds it: node 1 alone on its bus.
#   - A socket on the bus that never reads, its queue full and a valid
#     count "zz.can.lost" next to it: node 1's "who" counts the frames it
#     loses for it there (node 1 has the count mapped while the queue stays
#     full). The file then truncated to 0 bytes: the next "who" answers
#     and the file stays empty; replaced by another file (rename over it):
#     "who" answers, the new file is left as it is.
#   - Node 1's own count truncated, replaced by another file, removed, or a
#     link put at its name: "can stat" answers each time and the count is
#     made again (a regular file of 4 bytes, not the one put there; a
#     link's target untouched). Frames lost afterwards while node 1 is
#     stopped are counted in the new file, and "can stat" shows them.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work canlost_changed "$@"

cat >"$work/driver.py" <<'PY'
import os, re, signal, socket, stat, struct, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect
import simbus

mirt, work = sys.argv[2], sys.argv[3]
bus_root = os.path.join(work, "bus")
bus = os.path.join(bus_root, "can0")
slow = 3 if os.environ.get("ZEL_IT_TSAN") == "1" else 1

n1 = Node(mirt, work, "n1", 1, 0x111111, bus_root)
n1.wait_shell()


def online(node):
    end = time.monotonic() + 30 * slow
    while time.monotonic() < end:
        if re.search(r"Network Status \(NS\) : (Online|Connected)\n", node.command("state")):
            return True
        time.sleep(0.5)
    return False


expect(online(n1), "node 1 did not come on line: %r" % n1.command("state"))


def answers(line):
    out = n1.command(line, 20 * slow)
    expect(n1.alive(), "node 1 ended at %r" % line)
    return out


def write_count(path, value):
    with open(path, "wb") as f:
        f.write(struct.pack("=I", value))
    os.chmod(path, 0o600)


# ---- a silent socket's count, changed while node 1 has it mapped
silent = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
silent_path = os.path.join(bus, "zz.can")
silent.bind(silent_path)
zz = silent_path + ".lost"
write_count(zz, 0)
filler = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
filler.setblocking(False)
try:
    for _ in range(100000):
        filler.sendto(bytes(16), silent_path)
except BlockingIOError:
    pass
filler.close()
answers("who")
answers("who")
counted = simbus.lost_count(zz)
expect(counted is not None and counted > 0, "node 1 counted nothing in zz.can.lost: %r" % counted)
os.truncate(zz, 0)
answers("who")
answers("who")
expect(os.path.getsize(zz) == 0, "the truncated count grew to %d bytes" % os.path.getsize(zz))
other = os.path.join(bus, "other")
write_count(other, 1000)
os.rename(other, zz)
answers("who")
expect(simbus.lost_count(zz) is not None, "the file renamed over the count was changed")
print("a silent socket's count: %d frames counted; truncated and renamed over, who answered" % counted)
silent.close()
os.unlink(silent_path)
os.unlink(zz)


# ---- node 1's own count
def sock_of(node):
    names = [e for e in os.listdir(bus) if e.startswith("%d-" % node.proc.pid) and e.endswith(".can")]
    expect(len(names) == 1, "node %s's sockets on can0: %r" % (node.name, names))
    return os.path.join(bus, names[0])


def overflow():
    out = answers("can stat")
    m = re.search(r"'can0':\n(?:\t.*\n)*?\t\tOverflow count  : (\d+)", out)
    expect(m, "no overflow count in %r" % out)
    return int(m.group(1))


own = sock_of(n1) + ".lost"
elsewhere = os.path.join(work, "elsewhere")
write_count(elsewhere, 77)


def truncated():
    os.truncate(own, 0)


def renamed_over():
    write_count(other, 5)
    os.rename(other, own)


def removed():
    os.unlink(own)


def linked():
    os.unlink(own)
    os.symlink(elsewhere, own)


for what, change in (("truncated", truncated), ("renamed over", renamed_over),
                     ("removed", removed), ("a link", linked)):
    answers("can stat")     # the count as made, mapped
    put = os.lstat(own).st_ino if os.path.lexists(own) else None
    change()
    overflow()
    st = os.lstat(own)
    expect(stat.S_ISREG(st.st_mode) and st.st_size == 4 and st.st_ino != put,
           "own count %s: not made again (%o, %d bytes)" % (what, st.st_mode, st.st_size))
    print("own count %s: can stat answered, the count made again" % what)
expect(simbus.lost_count(elsewhere) == 77, "the link's target was changed")

# Counting goes on in the count made again.
answers("can clear")
peer = simbus.Sender(bus, "peer.can")
os.kill(n1.proc.pid, signal.SIGSTOP)
try:
    for i in range(2000):
        peer.send(bytes([0, 0, 0x07, 0xF5, 1, 0, 0, 0, i & 255]) + bytes(7))
    lost = simbus.lost_count(own)
finally:
    os.kill(n1.proc.pid, signal.SIGCONT)
peer.close()
expect(lost is not None and lost > 1000, "frames lost after the count was made again: %r" % lost)
shown = overflow()
expect(shown >= lost, "can stat shows %d, the file held %d" % (shown, lost))
print("node 1 stopped: %d frames lost, can stat shows %d" % (lost, shown))

expect(n1.alive(), "node 1 ended")
n1.stop()
print("changed count done")
PY

run_driver "changed count done"
echo "PASS: a count file changed under the program never ends it"
exit 0
