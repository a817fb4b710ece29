#!/bin/sh
# demo/cabinet.sh as a user runs it, on a terminal (a pseudo-terminal here),
# with the two programs given: all nodes of demo/cabinet.nodes come up (node
# 1 zelapp-nalb on the Stov board, eight zelapp-mirt nodes of several board
# types), each having run its start-up file from node 1's share, with the
# field devices on the buses; the script prints each node's telnet address
# and the nsenter command that reaches it; node 5's shell answers on the
# terminal ("who" finds all the others and the DeviceNet field devices,
# "node 6 ver" runs on node 6); telnet servers answer inside the cabinet's
# network namespace; node 1 loads a configuration naming every field device
# the cabinet advertises (the drive, the drive link's drive, the remote I/O
# node, the pressure unit) and reads a value of each; node 1 killed and
# started again with "demo/cabinet.sh restart" mounts the export and
# shares it again, and
# node 6 started again after it comes up from the share; the main
# computer's QAL client (sending from node 1's main-computer address)
# writes and reads back the variable device of every node through node 1
# and receives a log record of every node on the multicast group. Ctrl-C
# ends the whole cabinet: no node or field device is left running, no
# mount, no socket of the buses, the script exits 130. Then "quit" at node
# 5's prompt ends it the same way. The cabinet runs in a copy of the
# script's tree under the work directory, so it never touches the source
# tree's build/run.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

# Nine nodes with their mounts on one CPU exceed the protocol's time-outs
# (as in the cabinet test).
[ "${ZEL_IT_RT:-0}" = 1 ] && { echo "SKIP: the cabinet does not run on one CPU"; exit 0; }
need_fuse_mounts
programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
command -v nsenter >/dev/null || { echo "SKIP: no nsenter"; exit 0; }
make_work democabinet
top=$(cd "$(dirname "$0")/../.." && pwd)
tree="$work/tree"
mkdir -p "$tree/demo/nalb" "$tree/tools" "$tree/tests/support"
cp "$top/demo/cabinet.sh" "$top/demo/cabinet.nodes" "$top/demo/cabinet_peers.py" "$top/demo/zel.cfg" "$tree/demo/" &&
  cp "$top/demo/nalb/zel.cfg" "$tree/demo/nalb/" &&
  cp "$top/tools/setup.sh" "$top/tools/qalclient.py" "$tree/tools/" &&
  cp "$top"/tests/support/*.py "$tree/tests/support/" || fail "copy of the tree"

cat >"$work/driver.py" <<'PY'
import os, pty, re, select, signal, subprocess, sys, time

tree, mirt, nalb = sys.argv[1], sys.argv[2], sys.argv[3]
cab = os.path.join(tree, "build", "run", "cabinet")
nodes = []
with open(os.path.join(tree, "demo", "cabinet.nodes")) as f:
    for line in f:
        w = line.split()
        if w and not w[0].startswith("#"):
            nodes.append(int(w[0]))


def fail(what):
    print("FAIL: " + what)
    # Whatever of the cabinet still runs goes with the test.
    for p in cabinet_processes():
        try:
            os.kill(int(p), signal.SIGKILL)
        except OSError:
            pass
    sys.exit(1)


def cabinet_processes():
    """Processes whose working directory lies in the cabinet."""
    left = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                if os.readlink("/proc/%s/cwd" % p).startswith(cab):
                    left.append(p)
            except OSError:
                pass
    return left


def named(pids):
    """Each process with its command line, for a failure's message."""
    out = []
    for p in pids:
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                out.append("%s %s" % (p, f.read().replace(b"\0", b" ").decode(errors="replace").strip()))
        except OSError:
            out.append("%s (gone)" % p)
    return out


class Terminal:
    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp("bash", ["bash", os.path.join(tree, "demo", "cabinet.sh"), mirt, nalb])
        self.text = ""

    def read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if r:
            try:
                self.text += os.read(self.fd, 65536).decode("latin-1")
            except OSError:
                return False
        return bool(r)

    def wait_text(self, pattern, timeout, start=0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.text[start:])
            if m:
                return m
            self.read(0.2)
        return None

    def write(self, data):
        os.write(self.fd, data)

    def wait_exit(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.read(0.2)
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        fail("the cabinet did not end: %r" % self.text[-600:])


def inside(target, code, args=(), timeout=60):
    """Output of Python code run inside the network namespace of process
    target, the way the cabinet tells the user to reach it."""
    r = subprocess.run(["nsenter", "--target", target, "--net", "python3", "-B", "-c", code] + list(args),
                       capture_output=True, text=True, timeout=timeout,
                       env=dict(os.environ, PYTHONPATH=os.path.join(tree, "tools")))
    return r.stdout + r.stderr


def telnet(target, address):
    return inside(target, "import socket,time\n"
                  "s=socket.create_connection((%r,23),timeout=5)\n"
                  "time.sleep(1.0);s.sendall(b'ver\\r\\n');time.sleep(1.0)\n"
                  "print(s.recv(65536).decode('latin-1'))\n" % address, timeout=30)


# A telnet session with a node: each line typed as its own line, the
# output until the pattern that follows it shows (or 90 s), between marks
# "=== <line>".
TELNET = r"""
import re, socket, sys, time
s = socket.create_connection((sys.argv[1], 23), timeout=1)
def until(pattern, timeout):
    buf, end = b"", time.monotonic() + timeout
    while time.monotonic() < end and not re.search(pattern, buf.decode("latin-1")):
        try:
            d = s.recv(65536)
        except socket.timeout:
            continue
        if not d:
            break
        buf += d
    return buf.decode("latin-1")
until(r"\d>", 10)
args = sys.argv[2:]
for line, pattern in zip(args[::2], args[1::2]):
    s.sendall(line.encode() + b"\r\n")
    print("=== " + line)
    print(until(pattern, 90))
"""


def session(target, address, steps):
    """Output of a telnet session with the node at address; steps: pairs of
    the line typed and a pattern that ends its output."""
    return inside(target, TELNET, [address] + [w for step in steps for w in step], timeout=600)


# Node 1's configuration that names every field device of the cabinet.
FIELD_CFG = """ZEL:CFG_2.0::
PARAMETER:
-path "mac20/UltraDrive/BrakeOnDly" -value 120
-path "mac21/iDrive/PowerOffDly" -value 100
-path "can2/Kolv1/IP1/Silent" -value 0
CONNECTION:
-from "mac30/Digin1" -to "mac30/Digout1:SetPoint"
CFG_END
"""
# Each field device and what its "ws" shows once it answers: the drives'
# and the unit's connections up, the values the peers give (the drive
# link's temperature, the unit's reference pressure), the remote input
# without a fault.
FIELD_DEVICES = (("mac20/UltraDrive", r"Status : 0x00000000[\s\S]*Connect\s*: true[\s\S]*LastDriveErr\s*: 0"),
                 ("mac21/iDrive", r"Connect\s*: true[\s\S]*DriveTemp\s*: 41\.2"),
                 ("mac30/Digin1", r"Status : 0x00000000[\s\S]*Value\s*: off"),
                 ("can2/Kolv1", r"Connect\s*: true[\s\S]*RefPres\s*: 1\.00 bar"))


def node_process(mac):
    """Process id, program and settings of the running node mac."""
    for p in cabinet_processes():
        try:
            exe = os.readlink("/proc/%s/exe" % p)
            with open("/proc/%s/environ" % p, "rb") as f:
                env = [e.decode("latin-1") for e in f.read().split(b"\0") if b"=" in e]
        except OSError:
            continue
        if os.path.basename(exe).startswith("zelapp") and "ZEL_SIM_MACID=%d" % mac in env:
            return int(p), exe, dict(e.split("=", 1) for e in env)
    return None


def restart(target, mac):
    """Ends node mac with SIGKILL, as a crash would, and starts it again
    with "demo/cabinet.sh restart <N>", as the user does from another
    terminal; the offset of the new run's output."""
    found = node_process(mac)
    if not found:
        fail("node %d is not running" % mac)
    pid = found[0]
    os.kill(pid, signal.SIGKILL)
    end = time.monotonic() + 10
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < end:
        time.sleep(0.1)
    mark = len(node_out(mac))
    r = subprocess.run(["bash", os.path.join(tree, "demo", "cabinet.sh"), "restart", str(mac)],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0 or "node %d started again" % mac not in r.stdout:
        fail("cabinet.sh restart %d: %r %r" % (mac, r.stdout, r.stderr))
    return mark


def wait_up(mac, mark, timeout=90):
    """The output of node mac's run from mark on, once its shell is up
    after its start-up file ran; fails when it is not up in time."""
    end = time.monotonic() + timeout
    while "Init User Shell" not in node_out(mac)[mark:] and time.monotonic() < end:
        time.sleep(0.5)
    out = node_out(mac)[mark:]
    if "Init User Shell" not in out or "'autoexec.bat' not found" in out:
        fail("node %d started again did not come up from the share: %r; node 1: %r"
             % (mac, out[-1500:], node_out(1)[-3000:]))
    return out


def node_out(mac):
    try:
        with open(os.path.join(cab, "n%d.out" % mac), encoding="latin-1") as f:
            return f.read()
    except OSError:
        return ""


# The main computer's client, at node 1's main-computer address: every
# node's variable device "Cab<N>" written and read back through node 1 (a
# node path over node 1's DeviceNet connection to the node; node 1's own
# directly), each node made to log a record (a subscription of signal 40,
# which it refuses and logs), and the log multicasts counted by the node
# they come from: node 1's own, the others' as node 1 passes them on with
# the node path they came by (or from the node's own address).
MAIN_COMPUTER = r"""
import socket, sys, threading, time
from qalclient import Client, join_group, tagged_number, tagged_value, text
nodes = [int(n) for n in sys.argv[1:]]
group = join_group(12277, 0.2)
logs = set()
stop = threading.Event()
def listen():
    # Read all the time: the group carries every node's data and time
    # telegrams too, which would fill the socket.
    while not stop.is_set():
        try:
            data, peer = group.recvfrom(4096)
        except socket.timeout:
            continue
        # A log record: kind 2, the node path it came by (node 1 passes
        # on the records of the nodes it reaches), the record.
        if len(data) > 2 and data[0] == 2 and b"invalid signal" in data:
            logs.add((peer[0], data[1:data.index(0, 1)]))
threading.Thread(target=listen, daemon=True).start()
c = Client(12288, source="127.0.0.200", timeout=5, host="127.0.0.1")
hops = {1: b""}
def hop(mac):
    c.path = b""
    if mac != 1:
        r = c.call([0xFF, 1, 3] + text("can1") + text("mac%d" % mac))
        hops[mac] = bytes([tagged_number(r, 0)[0]])
    return hops[mac]
done = []
for mac in nodes:
    end = time.monotonic() + 60
    while True:
        try:
            c.path = hop(mac)
            dev = text("Cab%d" % mac)
            w = c.exchange([0, 4] + dev + text("SetPoint") + tagged_value(mac * 10))
            r = c.exchange([0, 3] + dev + text("SetPoint"))
            if not w[0] & 0x80 and not r[0] & 0x80 and len(r) > 1 and tagged_number(r, 1)[0] == mac * 10:
                f = c.exchange([0xFF, 3, 4] + dev + [0x08])
                i = f.index(0, 1)
                h = int.from_bytes(f[i + 1:i + 3], "big")
                c.exchange([0xFF, 3, 5] + list((h & ~31).to_bytes(2, "big")) + [0x80 | 40])
                print("node %d: Cab%d written and read back through node 1" % (mac, mac))
                done.append(mac)
                break
            print("node %d: write %s read %s" % (mac, w.hex(), r.hex()))
        except (socket.timeout, ValueError, SystemExit) as e:
            print("node %d: %r" % (mac, e))
        if time.monotonic() > end:
            break
        time.sleep(2)
def logged(mac):
    return ("127.0.0.1", hops.get(mac)) in logs or ("127.0.0.%d" % mac, b"") in logs
end = time.monotonic() + 10
while time.monotonic() < end and not all(logged(n) for n in nodes):
    time.sleep(0.2)
stop.set()
print("log multicasts from: %s" % " ".join(str(n) for n in nodes if logged(n)))
print("done %s" % " ".join(str(n) for n in done))
"""

for round, ending in enumerate(("ctrl-c", "quit")):
    t = Terminal()
    if not t.wait_text(r"Init User Shell\r?\n5>", 240):
        os.kill(t.pid, signal.SIGKILL)
        fail("no shell of node 5 on the terminal: %r" % t.text[-1500:])
    targets = {}
    for node in nodes:
        m = re.search(r"node %d:  nsenter --target (\d+) --net telnet 127\.0\.0\.%d 23" % (node, node), t.text)
        if not m:
            fail("no telnet line for node %d: %r" % (node, t.text[:2500]))
        targets[node] = m.group(1)
    target = targets[1]
    # Every node is up, having run its start-up file from node 1's share.
    end = time.monotonic() + 120
    while time.monotonic() < end:
        missing = [n for n in nodes if n != 5 and "Init User Shell" not in node_out(n)]
        if not missing:
            break
        time.sleep(1)
    if missing:
        fail("nodes not up: %s: %r" % (missing, [node_out(n)[-600:] for n in missing]))
    # The nodes, and the field devices' program (the Kolv unit runs as a
    # child process of its own).
    running = named(cabinet_processes())
    if (sum(" ".join(r.split()[1:2]).endswith(("zelapp-mirt", "zelapp-nalb")) for r in running) != len(nodes)
            or not any("cabinet_peers.py" in r for r in running)):
        fail("not %d nodes and the field devices running: %s" % (len(nodes), running))
    if round == 0:
        for node in (1, 6):
            out = telnet(target, "127.0.0.%d" % node)
            if "ZEL version" not in out or "%d>" % node not in out:
                fail("telnet to node %d: %r" % (node, out))
        print("the cabinet printed the telnet commands; nodes 1 and 6 answered through them")
        mark = len(t.text)
        t.write(b"who\r")
        # The other nodes and the DeviceNet field devices (the drive and the
        # remote I/O node).
        others = [n for n in nodes if n != 5] + [20, 30]
        if not t.wait_text(r"Found %d other node" % len(others), 60, mark) or \
                any("Node with Mac Id %d:" % n not in t.text[mark:] for n in others):
            fail("who on node 5: %r" % t.text[mark:])
        print("who on node 5 finds the %d other nodes and the field devices at MAC ids 20 and 30"
              % (len(nodes) - 1))
        # The command pipe to node 6 may still be busy with what "who" opened:
        # an engineer tries again a little later.
        for attempt in range(5):
            mark = len(t.text)
            t.write(b"node 6 ver\r")
            m = t.wait_text(r"ZEL version[\s\S]*\$0", 60, mark)
            if m:
                break
            time.sleep(3)
        if not m:
            fail("node 6 ver on node 5: %r" % t.text[mark:])
        print("node 6 ver on node 5 runs on node 6")
        out = inside(target, MAIN_COMPUTER, [str(n) for n in nodes], timeout=600)
        print(out, end="")
        m = re.search(r"^done ?(.*)$", out, re.M)
        if not m or sorted(int(n) for n in m.group(1).split()) != sorted(nodes):
            fail("the main computer did not reach every node")
        m = re.search(r"^log multicasts from: (.*)$", out, re.M)
        senders = {int(n) for n in m.group(1).split()} if m else set()
        if senders != set(nodes):
            fail("no log multicast of node %s" % sorted(set(nodes) - senders))
        print("the main computer's client reached all %d nodes through node 1 and got each one's log"
              % len(nodes))
        with open(os.path.join(cab, "nfsroot", "home", "zeldata", "node1", "field.cfg"), "w") as f:
            f.write(FIELD_CFG)
        # The field devices the cabinet advertises answer node 1: a
        # configuration naming each loads, and node 1 reads a value of each.
        out = session(target, "127.0.0.1", [("cfg load field.cfg", r"\$-?\d+")])
        if "\n$0" not in out.replace("\r", ""):
            fail("node 1 does not load the configuration of the field devices: %r" % out)
        end = time.monotonic() + 60
        while True:
            out = session(target, "127.0.0.1", [("zel %s ws" % d, r"\$-?\d+") for d, _ in FIELD_DEVICES])
            parts = out.replace("\r", "").split("=== ")[1:]
            bad = [d for (d, want), got in zip(FIELD_DEVICES, parts + [""] * 4) if not re.search(want, got)]
            if not bad:
                break
            if time.monotonic() > end:
                fail("field devices not read on node 1: %s: %r" % (bad, out))
            time.sleep(2)
        print("node 1 loaded a configuration naming every field device and read a value of each: %s"
              % ", ".join(d for d, _ in FIELD_DEVICES))
        # Node 1 ended with SIGKILL and started again in its folder mounts
        # the export again over what its ended run left and runs its
        # start-up file from it; node 6 started again after it comes up from
        # node 1's share. Both end with the cabinet.
        out = wait_up(1, restart(target, 1))
        if "mounted '172.16.0.1:/home/zeldata' on './zeldata'" not in out:
            fail("node 1 started again did not mount the export: %r" % out[-1500:])
        wait_up(6, restart(target, 6))
        for mac in (1, 6):
            out = session(target, "127.0.0.%d" % mac, [("zel Cab%d ws" % mac, r"\$-?\d+")])
            if "Cab%d signals:" % mac not in out:
                fail("node %d started again has not loaded its configuration from the share: %r" % (mac, out))
        print("node 1 killed and started again mounted the export and shares it; node 6 started again "
              "came up from the share")
    if ending == "ctrl-c":
        t.write(b"\x03")
        code = t.wait_exit(30)
        if code != 130:
            fail("exit code %s after Ctrl-C" % code)
    else:
        t.write(b"quit\r")
        code = t.wait_exit(30)
        if code != 0:
            fail("exit code %s after quit" % code)
    if "cabinet ended" not in t.text:
        fail("no word of the end: %r" % t.text[-400:])
    left = cabinet_processes()
    if left:
        fail("processes left after %s: %s" % (ending, left))
    for bus in ("bus", "bus1"):
        if os.path.exists(os.path.join(cab, bus)):
            fail("bus sockets left: %s" % os.listdir(os.path.join(cab, bus)))
    with open("/proc/self/mountinfo") as f:
        mounts = [line for line in f if cab in line]
    if mounts:
        fail("mounts left: %s" % mounts)
    print("%s ended all %d nodes and the field devices, nothing left behind" % (ending, len(nodes)))
print("driver done")
PY

ZEL_NO_RT=1 python3 -B "$work/driver.py" "$tree" "$mirt" "$nalb" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "driver"; }
cat "$work/driver.log"
grep -q "driver done" "$work/driver.log" || fail "driver did not finish"
echo "PASS: demo/cabinet.sh starts the cabinet's nodes, the main computer reaches each through node 1, Ctrl-C and quit end all of it"
exit 0
