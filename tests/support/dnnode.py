"""The program under test as a DeviceNet node on a simulated bus, for the
integration scripts that drive it with the peer of dnpeer.py: each node
runs in a directory of its own (with an empty start-up file, so that it
mounts nothing) with its console on a pipe that stays quiet; with
ZEL_IT_RT=1 in the environment its threads take their real-time
priorities. The process ids go to the file "pids" in the work directory,
so that the script can end them whatever happens to the driver."""

import os
import re
import resource
import shutil
import subprocess
import sys
import threading
import time


def expect(cond, what):
    """Ends the driver with "FAIL: what" unless cond."""
    if not cond:
        raise SystemExit("FAIL: " + what)


def wait_online(peer, mac, timeout=15):
    """The answer of node mac to the unconnected probe of peer (a dnpeer.Peer)
    once the node is on line, its duplicate MAC id checks over; None when it
    gives none within timeout seconds (three times that under
    ThreadSanitizer, ZEL_IT_TSAN=1)."""
    if os.environ.get("ZEL_IT_TSAN") == "1":
        timeout *= 3
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = peer.probe(mac)
        if r is not None:
            return r
    return None


def fuse_mounted(path):
    """True when a FUSE file system is mounted at path (in this process's
    mount namespace)."""
    with open("/proc/self/mountinfo") as f:
        return any(l.split()[4] == path and " fuse" in l for l in f)


class Node:
    def __init__(self, program, work, name, mac, serial, bus_root, pcap=False, autoexec=True, more=None,
                 data=None, prepare=None):
        """autoexec=False: no start-up file, so the node mounts the shared
        data directory; more: further settings; data: a folder whose files
        the node's folder starts with (its start-up file among them);
        prepare: called with the node's folder before the node starts."""
        self.name, self.mac, self.serial = name, mac, serial
        self.events = []
        self.dir = os.path.join(work, name)
        if data:
            shutil.copytree(data, self.dir)
        else:
            os.makedirs(self.dir)
        if autoexec and not data:
            open(os.path.join(self.dir, "autoexec.bat"), "w").close()
        if prepare:
            prepare(self.dir)
        self.out = os.path.join(work, name + ".out")
        self.leds = os.path.join(work, name + ".leds")
        self.pcap = os.path.join(work, name + ".pcap") if pcap else None
        rt = os.environ.get("ZEL_IT_RT") == "1"
        env = dict(os.environ, ZEL_NO_RT="0" if rt else "1", ZEL_TELNET_PORT="0",
                   ZEL_SIM_RECORD=os.path.join(work, name + ".rec"), ZEL_SIM_MACID=str(mac),
                   ZEL_SIM_CANBUS_DIR=bus_root, ZEL_SIM_LED_FILE=self.leds,
                   ETHADDRESS="02:00:00:%02x:%02x:%02x" % (serial >> 16, (serial >> 8) & 255, serial & 255))
        if self.pcap:
            env["ZEL_SIM_CAN_PCAP"] = self.pcap
        env.update(more or {})
        self.program, self.env, self.work, self.runs = program, env, work, 0
        self._start()

    def _start(self):
        with open(self.out, "w") as out, open(os.path.join(self.work, self.name + ".err"), "w") as err:
            self.proc = subprocess.Popen([self.program], cwd=self.dir, env=self.env, stdin=subprocess.PIPE,
                                         stdout=out, stderr=err)
        with open(os.path.join(self.work, "pids"), "a") as f:
            f.write("%d\n" % self.proc.pid)

    def restart(self):
        """Ends the node with SIGKILL, as a crash would, and starts it again
        in its folder with the same settings; the console output of the run
        before is kept as <name>.out.<run>."""
        self.stop()
        self.runs += 1
        os.replace(self.out, "%s.%d" % (self.out, self.runs))
        self._start()

    def alive(self):
        return self.proc.poll() is None

    def text(self):
        with open(self.out, errors="replace") as f:
            return f.read()

    def wait_text(self, text, timeout=30):
        """True once the output holds text; False after timeout seconds or
        when the program ended."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.text():
                return True
            if not self.alive():
                return False
            time.sleep(0.1)
        return False

    def wait_shell(self, timeout=60):
        """Ends the driver with a failure unless the node's console shell
        comes up within timeout seconds."""
        expect(self.wait_text("Init User Shell", timeout), "%s: no console shell" % self.name)

    # The shell's result line ("$<code>"), also right behind a prompt that
    # the shell showed after the command was written.
    RESULT = re.compile(r"(^|\n|>)\$-?\d+\n")

    def command(self, line, timeout=30):
        """Runs line on the node's console; its output once the shell has
        shown the result line."""
        start = len(self.text())
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            out = self.text()[start:]
            if self.RESULT.search(out):
                return out
            time.sleep(0.1)
        raise SystemExit("FAIL: %r on %s did not end: %r" % (line, self.name, self.text()[start:]))

    def wait_event(self, text, timeout=10, step=0.3):
        """True once an event line holding text has been read from the
        node's event buffer ("zel elog", which hands each event out once)
        within timeout seconds (three times that under ThreadSanitizer).
        The lines read while waiting are kept, so that an event that came in
        the same read as another is found by a later call; the line found is
        taken."""
        if os.environ.get("ZEL_IT_TSAN") == "1" or "TSAN_OPTIONS" in os.environ:
            timeout *= 3
        end = time.monotonic() + timeout
        while True:
            for i, line in enumerate(self.events):
                if text in line:
                    del self.events[i]
                    return True
            if time.monotonic() >= end:
                return False
            self.events += [l for l in self.command("zel elog").splitlines() if l.startswith("unit=")]
            time.sleep(step)

    def drop_events(self):
        """Forgets every event read so far and empties the node's buffer, so
        that wait_event finds only what comes after."""
        self.command("zel elog")
        self.events = []

    def led_samples(self, n=6, gap=0.3):
        """The LED line (8 characters '0'/'1', LED 0 first) read n times
        gap seconds apart."""
        seen = []
        for _ in range(n):
            try:
                with open(self.leds) as f:
                    seen.append(f.read().strip())
            except FileNotFoundError:
                seen.append("")
            time.sleep(gap)
        return seen

    def stop(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()


class PipedNode(Node):
    """The node with its console and standard error on pipes, copied into
    <name>.out and <name>.err by threads of the driver: a file-size limit
    on the node's process (limit) then reaches only the files the node
    writes."""

    def _start(self):
        self.proc = subprocess.Popen([self.program], cwd=self.dir, env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for pipe, path in ((self.proc.stdout, self.out), (self.proc.stderr, os.path.join(self.work, self.name + ".err"))):
            threading.Thread(target=self._copy, args=(pipe, path), daemon=True).start()
        with open(os.path.join(self.work, "pids"), "a") as f:
            f.write("%d\n" % self.proc.pid)

    @staticmethod
    def _copy(pipe, path):
        with open(path, "ab") as f:
            while True:
                data = os.read(pipe.fileno(), 4096)
                if not data:
                    return
                f.write(data)
                f.flush()

    def limit(self, size):
        resource.prlimit(self.proc.pid, resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))

    def path(self, name):
        return os.path.join(self.dir, name)


def share_cabinet(mirt, work, qal_port, mcast_port):
    """Nodes 1, 5 and 6 of a cabinet on the bus in work/bus: node 1 serves
    the exports under work/nfsroot (made by the script's make_share_root)
    and runs its QAL server on the ports given; nodes 5 and 6 mount its
    share at start-up. Ends the script with SKIP where FUSE cannot mount."""
    root, bus = os.path.join(work, "nfsroot"), os.path.join(work, "bus")
    n1 = Node(mirt, work, "n1", 1, 0x100001, bus, autoexec=False,
              more={"ZEL_SIM_NFS_ROOT": root, "ZEL_QAL_PORT": str(qal_port),
                    "ZEL_QAL_MCAST_PORT": str(mcast_port), "ZEL_QAL_BIND": "127.0.0.1"})
    expect(n1.wait_text("Init User Shell", 90), "n1: no console shell: %r" % n1.text()[-400:])
    n5, n6 = [Node(mirt, work, "n%d" % m, m, 0x100000 + m, bus, autoexec=False) for m in (5, 6)]
    for n in (n5, n6):
        expect(n.wait_text("Init User Shell", 120), "%s: no console shell" % n.name)
        if not fuse_mounted(os.path.join(n.dir, "zeldata")):
            print("SKIP: the device file system cannot mount here: %r" % n.text()[-400:])
            sys.exit(0)
    return n1, n5, n6


def job_table(node, level):
    """The timed jobs of one job level (e.g. "AlarmJobMed") as the node's
    "task" lists them: name -> (runs, worst gap ms, worst run ms, worst
    lateness ms); empty when the program shows none."""
    jobs = {}
    for line in node.command("task").splitlines():
        cells = [c.strip() for c in line.split("|")]
        if len(cells) == 6 and cells[5] == level:
            jobs[cells[0]] = (int(cells[1]), float(cells[2]), float(cells[3]), float(cells[4]))
    return jobs
