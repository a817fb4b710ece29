#!/bin/sh
# Something other than a regular file at a data file's name, on the running
# zelapp-mirt: a FIFO with no process at its other end, a FIFO whose other
# end goes away early (a reader that takes 4 kB and closes, a writer that
# sends a few lines and closes), a character device (/dev/null).
#   - each writer ("cfg dump", "ft put", "ft putbin", "ft cpy", "call <bat>
#     <out>") and each reader ("ft get", "ft getbin", "ft cpy" from it,
#     "call" of it, "cfg load") answers at once, non-zero, with the reason
#     ("not a regular file: a FIFO"), and the node lives on;
#   - a FIFO at the start-up file or at a learned curve that the start-up
#     configuration reads (calib/Flow1.c32) holds no start-up: the shell
#     comes, and the start-up file's refusal is said;
#   - a FIFO at the fatal report's name ("exc_dump_<pid>"): the report goes
#     whole to standard error;
#   - the node ignores SIGPIPE (a reader that goes away ends no node), the
#     programs the shell starts get the default back.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work fifos "$@"

cat >"$work/driver.py" <<'PY'
import binascii, os, re, shutil, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect

mirt, work = sys.argv[2], sys.argv[3]
top = os.path.abspath(os.path.join(sys.argv[1], "..", ".."))
bus = os.path.join(work, "bus")
RESULT = re.compile(r"(?:^|\n|>)\$(-?\d+)\n")
# Long enough that a reader that leaves early leaves in the middle.
BODY = b"".join(b"line %05d of the text sent\n" % i for i in range(4000))
WAIT = 5          # seconds an answer may take
bad = []


def row(*cells):
    print("%-9s %-16s %-24s %s" % cells[:-1])
    if not cells[-1]:
        bad.append(" / ".join(cells[:3]))


def code(out):
    found = RESULT.findall(out)
    return int(found[-1]) if found else None


def send(node, data, timeout=WAIT):
    """Sends data to the node's console; the output up to the result line
    that follows, and whether that came within timeout seconds."""
    start = len(node.text())
    # From a thread of its own: a node held elsewhere does not read its
    # console.
    def write():
        try:
            node.proc.stdin.write(data)
            node.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    end = time.monotonic() + timeout
    while time.monotonic() < end and node.alive():
        out = node.text()[start:]
        if RESULT.search(out):
            return out, True
        time.sleep(0.05)
    return node.text()[start:], False


def uu(name, body):
    return (b"ft putbin\nbegin 666 %s\n" % name.encode() +
            b"".join(binascii.b2a_uu(body[i:i + 45]) for i in range(0, len(body), 45)) + b"end\n")


# ---------------------------------------------------------------- peers
def reader_leaves(path):
    """A reader at the FIFO's other end from now on; it takes 4 kB of what
    comes and closes."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def run():
        got, end = 0, time.monotonic() + WAIT
        while got < 4096 and time.monotonic() < end:
            try:
                piece = os.read(fd, 4096 - got)
                got += len(piece)
                if not piece:
                    time.sleep(0.02)
            except BlockingIOError:
                time.sleep(0.02)
        os.close(fd)
    threading.Thread(target=run, daemon=True).start()


def writer_leaves(path):
    """A writer that waits for a reader at the FIFO, sends a few lines and
    closes."""
    def run():
        try:
            fd = os.open(path, os.O_WRONLY)
        except OSError:
            return
        try:
            os.write(fd, b"ver\n" * 10)
        except OSError:
            pass
        os.close(fd)
    threading.Thread(target=run, daemon=True).start()


def release(path):
    """Frees a node held in the FIFO (an opening, a read or a write) and a
    peer thread still waiting for the node: both ends opened, what waits
    taken, then closed."""
    if not os.path.exists(path):
        return
    r = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    w = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    os.close(w)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        try:
            if not os.read(r, 65536):
                break
        except BlockingIOError:
            time.sleep(0.05)
    os.close(r)


# ---------------------------------------------------------------- commands
# Each gets the name (in the node's folder, or a path) and sends its lines.
WRITERS = (
    ("cfg dump", lambda n, p: send(n, b"cfg dump %s\n" % p.encode())),
    ("ft put", lambda n, p: send(n, b"ft put %s\n" % p.encode() + BODY + b"\x1a")),
    ("ft putbin", lambda n, p: send(n, uu(p, BODY))),
    ("ft cpy", lambda n, p: send(n, b"ft cpy big.txt %s\n" % p.encode())),
    ("call out", lambda n, p: send(n, b"call out.bat %s\n" % p.encode())),
)
READERS = (
    ("ft get", lambda n, p: send(n, b"ft get %s\n" % p.encode())),
    ("ft getbin", lambda n, p: send(n, b"ft getbin %s\n" % p.encode())),
    ("ft cpy from", lambda n, p: send(n, b"ft cpy %s copy.txt\n" % p.encode())),
    ("call", lambda n, p: send(n, b"call %s\n" % p.encode())),
    ("cfg load", lambda n, p: send(n, b"cfg load %s\n" % p.encode())),
)
CASES = ("FIFO, no peer", "FIFO, peer leaves", "character device")


def node_for_files():
    d = os.path.join(work, "files")
    os.makedirs(d)
    open(os.path.join(d, "autoexec.bat"), "w").close()
    with open(os.path.join(d, "big.txt"), "wb") as f:
        f.write(BODY)
    with open(os.path.join(d, "out.bat"), "w") as f:
        f.write("ver\n" * 100)
    with open(os.path.join(d, "many.cfg"), "w") as f:
        f.write("ZEL:CFG_2.0::\nVARIABLEDEVICE:\n")
        f.write("".join('-name "Many%04d"\n' % i for i in range(1500)))
        f.write("CFG_END\n")
    n = Node(mirt, work, "n", 1, 0x100001, bus, data=d)
    n.wait_shell()
    n.command("cfg load many.cfg", 60)
    return n


def files(n):
    for kind, commands in (("writer", WRITERS), ("reader", READERS)):
        for name, run in commands:
            for case in CASES:
                if case == "character device":
                    if name == "ft putbin":
                        continue   # its file is made in the working folder only
                    target = "/dev/null"
                else:
                    target = "t.%s" % name.replace(" ", "")
                    path = os.path.join(n.dir, target)
                    if os.path.lexists(path):
                        os.unlink(path)
                    os.mkfifo(path)
                    if case == "FIFO, peer leaves":
                        (reader_leaves if kind == "writer" else writer_leaves)(path)
                t0 = time.monotonic()
                out, answered = run(n, target)
                took = time.monotonic() - t0
                if case != "character device":
                    release(os.path.join(n.dir, target))
                if not answered and n.alive():
                    # Held: the answer once freed.
                    more, answered = send(n, b"", 10)
                    out += more
                alive = n.alive()
                why = [l.strip() for l in out.splitlines() if "regular file" in l]
                said = "%s in %.1f s: %s" % ("$%s" % code(out) if answered else "held", took,
                                              why[0] if why else "no reason")
                row(kind, name, case, said + ("" if alive else "; the node ended (%s)" % n.proc.wait()),
                    answered and took < WAIT and code(out) not in (None, 0) and why and alive)
                if not alive:
                    n = node_for_files_again(n)
    return n


def node_for_files_again(old):
    old.restart()
    old.wait_shell()
    old.command("cfg load many.cfg", 60)
    return old


# ---------------------------------------------------------------- start-up
def startups():
    demo = os.path.join(top, "demo")
    for label, plant in (("start-up file", "autoexec.bat"), ("learned curve", "calib/Flow1.c32")):
        def prepare(d):
            os.makedirs(os.path.join(d, "calib"))
            with open(os.path.join(d, "autoexec.bat"), "w") as f:
                f.write("cfg load zel.cfg\n")
            shutil.copy(os.path.join(demo, "zel.cfg"), d)
            os.unlink(os.path.join(d, plant)) if os.path.exists(os.path.join(d, plant)) else None
            os.mkfifo(os.path.join(d, plant))
        n = Node(mirt, work, "start-" + plant.split("/")[0].split(".")[0], 1, 0x100001, bus, autoexec=False,
                 prepare=prepare)
        t0 = time.monotonic()
        up = n.wait_text("Init User Shell", 60)
        took = time.monotonic() - t0
        if not up:
            release(os.path.join(n.dir, plant))
            up = n.wait_text("Init User Shell", 30)
        said = [l.strip() for l in n.text().splitlines() if "regular file" in l]
        loaded = up and "Flow1" in n.command("zel ld")
        ok = took < 60 and (said if plant == "autoexec.bat" else loaded)
        row("start-up", label, "FIFO, no peer", "%s in %.1f s%s" % (
            "shell" if took < 60 else "held, no shell", took,
            "; " + said[0] if said else "; the configuration loaded" if loaded else ""), ok and n.alive())
        n.stop()


# ---------------------------------------------------------------- fatal report
def fatal(n):
    if "TSAN_OPTIONS" in os.environ:
        # ThreadSanitizer takes a fault signal for itself.
        row("writer", "fatal report", "FIFO, no peer", "not tried under ThreadSanitizer", True)
        return
    pid = n.proc.pid
    path = os.path.join(n.dir, "exc_dump_%d" % pid)
    os.mkfifo(path)
    err = os.path.join(work, "n.err")
    before = os.path.getsize(err)
    os.kill(pid, signal.SIGSEGV)
    try:
        n.proc.wait(20)
    except Exception:
        release(path)
        n.proc.wait(20)
    with open(err, errors="replace") as f:
        f.seek(before)
        text = f.read()
    whole = "Exception in task" in text and "stack frames" in text
    row("writer", "fatal report", "FIFO, no peer", "%s; %s" % (
        "the report on standard error" if whole else "no report on standard error",
        "node ended %s" % n.proc.returncode), whole)


# ---------------------------------------------------------------- signals
def signals(n):
    with open("/proc/%d/status" % n.proc.pid) as f:
        ign = int([l for l in f if l.startswith("SigIgn:")][0].split()[1], 16)
    child = n.command("system grep SigIgn /proc/self/status")
    m = re.search(r"SigIgn:\s*([0-9a-f]+)", child)
    ok = ign >> (signal.SIGPIPE - 1) & 1 and m and int(m.group(1), 16) == 0
    row("signals", "SIGPIPE", "node / shell's child", "node %s, child SigIgn %s" % (
        "ignores" if ign >> (signal.SIGPIPE - 1) & 1 else "does not ignore", m.group(1) if m else "?"), ok)


# The nodes are ended with the script.
print("%-9s %-16s %-24s %s" % ("kind", "path", "case", "answer, what waited, the node"))
n = node_for_files()
signals(n)
n = files(n)
fatal(n)
startups()
expect(not bad, "cases that went wrong: %s" % "; ".join(bad))
print("driver done")
PY

run_driver "driver done"
echo "PASS: what is not a regular file at a data file's name is refused at once; no FIFO holds the node or ends it"
exit 0
