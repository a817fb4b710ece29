#!/bin/sh
# demo/cabinet.sh as a user runs it, on a terminal (a pseudo-terminal here),
# with the zelapp-mirt given: it prints each node's telnet address and the
# nsenter command that reaches it, node 5's shell answers on the terminal,
# each node's telnet server answers inside the cabinet's network namespace,
# and Ctrl-C ends the whole cabinet: no node is left running, the bus's
# sockets are gone, the script exits 130. Then "quit" at node 5's prompt
# ends it the same way. The cabinet runs in a copy of the script's tree
# under the work directory, so it never touches the source tree's build/run.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

# Three nodes with their mounts on one CPU exceed the protocol's time-outs
# (as in the cabinet test).
[ "${ZEL_IT_RT:-0}" = 1 ] && { echo "SKIP: the cabinet does not run on one CPU"; exit 0; }
need_fuse_mounts
programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
command -v nsenter >/dev/null || { echo "SKIP: no nsenter"; exit 0; }
make_work democabinet
top=$(cd "$(dirname "$0")/../.." && pwd)
tree="$work/tree"
mkdir -p "$tree/demo" "$tree/tools"
cp "$top/demo/cabinet.sh" "$top/demo/zel.cfg" "$tree/demo/" && cp "$top/tools/setup.sh" "$top/tools/qalclient.py" "$tree/tools/" ||
  fail "copy of the tree"

cat >"$work/driver.py" <<'PY'
import os, pty, re, select, signal, socket, subprocess, sys, time

tree, mirt = sys.argv[1], sys.argv[2]
cab = os.path.join(tree, "build", "run", "cabinet")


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


class Terminal:
    def __init__(self):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execvp("bash", ["bash", os.path.join(tree, "demo", "cabinet.sh"), mirt])
        self.text = ""

    def read(self, timeout):
        r, _, _ = select.select([self.fd], [], [], timeout)
        if r:
            try:
                self.text += os.read(self.fd, 65536).decode("latin-1")
            except OSError:
                return False
        return bool(r)

    def wait_text(self, pattern, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.text)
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


def telnet(target, address):
    """Node prompt of a telnet session to address:23 inside the namespace
    of process target, the way the cabinet tells the user."""
    code = ("import socket,time\n"
            "s=socket.create_connection((%r,23),timeout=5)\n"
            "time.sleep(1.0);s.sendall(b'ver\\r\\n');time.sleep(1.0)\n"
            "print(s.recv(65536).decode('latin-1'))\n" % address)
    r = subprocess.run(["nsenter", "--target", target, "--net", "python3", "-c", code],
                       capture_output=True, text=True, timeout=30)
    return r.stdout + r.stderr


for round, ending in enumerate(("ctrl-c", "quit")):
    t = Terminal()
    if not t.wait_text(r"Init User Shell\r?\n5>", 150):
        os.kill(t.pid, signal.SIGKILL)
        fail("no shell of node 5 on the terminal: %r" % t.text[-1500:])
    targets = {}
    for node, address in ((1, "127.0.0.1"), (5, "127.0.0.5"), (6, "127.0.0.6")):
        m = re.search(r"node %d:  nsenter --target (\d+) --net telnet %s 23" % (node, re.escape(address)), t.text)
        if not m:
            fail("no telnet line for node %d: %r" % (node, t.text[:1500]))
        targets[node] = m.group(1)
    if round == 0:
        for node, address in ((1, "127.0.0.1"), (6, "127.0.0.6")):
            out = telnet(targets[node], address)
            if "ZEL version" not in out or "%d>" % node not in out:
                fail("telnet to node %d: %r" % (node, out))
        print("the cabinet printed the telnet commands; nodes 1 and 6 answered through them")
        t.write(b"who\r")
        if not t.wait_text(r"Found 2 other node", 30):
            fail("who on node 5: %r" % t.text[-800:])
    if len(cabinet_processes()) != 3:
        fail("not three nodes running: %s" % cabinet_processes())
    if ending == "ctrl-c":
        t.write(b"\x03")
        code = t.wait_exit(20)
        if code != 130:
            fail("exit code %s after Ctrl-C" % code)
    else:
        t.write(b"quit\r")
        code = t.wait_exit(20)
        if code != 0:
            fail("exit code %s after quit" % code)
    if "cabinet ended" not in t.text:
        fail("no word of the end: %r" % t.text[-400:])
    left = cabinet_processes()
    if left:
        fail("processes left after %s: %s" % (ending, left))
    if os.path.exists(os.path.join(cab, "bus")):
        fail("bus sockets left: %s" % os.listdir(os.path.join(cab, "bus")))
    print("%s ended all three nodes, nothing left behind" % ending)
print("driver done")
PY

ZEL_NO_RT=1 python3 -B "$work/driver.py" "$tree" "$mirt" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "driver"; }
cat "$work/driver.log"
grep -q "driver done" "$work/driver.log" || fail "driver did not finish"
echo "PASS: demo/cabinet.sh prints how to reach its nodes and ends all of them on Ctrl-C and on quit"
exit 0
