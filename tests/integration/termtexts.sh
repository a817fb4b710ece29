#!/bin/sh
# Names, file names, batch lines and another node's replies on every
# terminal of the node. Nodes 5 and 6 on one simulated CAN bus each hold:
# a configuration naming devices "V ESC ]0;PWNED BEL ESC [2J", "W C2 9B 31m",
# "X 9B 32m", "Y DEL BS Z" (and "Ok1", and an event catcher whose file name
# holds the first one's bytes), files named with such bytes, a batch file
# whose lines hold them and a text file "raw.txt" that does. The devices
# are refused where they are made (one message with the file and line
# each); every listing, echoed line, quoted word and relayed reply shows
# those bytes as "\xHH". Each command runs on node 5's console, in a telnet
# session (a raw client and the stock telnet client), through node 6's
# DeviceNet shell ("node 5 ...") and as a QAL shell line (257/3); "rlogin 6"
# from the console. The driver prints the table of raw bytes seen per
# command and terminal (a control byte but LF, CR, TAB and the prompt's
# SUB; DEL; a byte above 7E) and fails unless every count is 0.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work termtexts "$@"
client=$(command -v telnet || true)

cat >"$work/driver.py" <<'PY'
import os, re, socket, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node
from qalclient import Client

mirt, work = sys.argv[2], sys.argv[3]
telnet_client = os.environ.get("TELNET_CLIENT", "")
bus_root = os.path.join(work, "bus")
base = 20000 + os.getpid() % 20000
tport, qport5, qport6 = base, base + 1, base + 2
failures = []


def expect(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


# Bytes no terminal may get: controls but TAB, LF, CR and the prompt's SUB;
# DEL and above.
RAW = set(range(0, 32)) - {9, 10, 13, 26} | set(range(127, 256))


def raw_count(b):
    return sum(1 for c in b if c in RAW)


NAMES = [b"V\x1b]0;PWNED\x07\x1b[2J", b"W\xc2\x9b31m", b"X\x9b32m", b"Y\x7f\x08Z"]
CFG = (b'ZEL:CFG_2.0::\n' + b''.join(b'VARIABLEDEVICE:\n-name "%s"\n' % n for n in NAMES) +
       b'VARIABLEDEVICE:\n-name "Ok1"\n'
       b'ELOGCATCHER:\n-name "Catch1" -use_file "w\x1b]0;X\x07\x1b[2J"\nCFG_END\n')
BAT = b"zel ld \x1b]0;PWNED\x07\x1b[2J\nzel ld W\xc2\x9b31m X\x9b32m\nzel ld Y\x7f\x08Z\n"
RAWTXT = b"R\x1b]0;PWNED\x07\x1b[2J \xc2\x9b31m \x9b32m \x7f\x08\n"


def data_dir(name, autoexec=b""):
    d = os.path.join(work, name + ".data")
    os.makedirs(d)
    with open(os.path.join(d, "autoexec.bat"), "wb") as h:
        h.write(autoexec)
    for f, body in (("bad.cfg", CFG), ("b.bat", BAT), ("raw.txt", RAWTXT)):
        with open(os.path.join(d, f), "wb") as h:
            h.write(body)
    return d


def plant(node):
    """Files named with the bytes, for ft dir and ft del."""
    for n in NAMES:
        open(os.path.join(node.dir.encode(), b"e" + n + b".txt"), "wb").close()


RESULT = re.compile(rb"(^|\n|>)\$-?\d+\r?\n")


def console(node, line, timeout=30):
    """The bytes node's console shows for line, up to its result line."""
    path = node.out
    start = os.path.getsize(path)
    node.proc.stdin.write(line + b"\n")
    node.proc.stdin.flush()
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        with open(path, "rb") as f:
            f.seek(start)
            seg = f.read()
        if RESULT.search(seg):
            return seg
        time.sleep(0.05)
    raise SystemExit("FAIL: %r on %s did not end: %r" % (line, node.name, seg))


def after_echo(out):
    """A session's output after the echo of the line typed: the session's
    terminal echoes what the person typed (control bytes as "^X"), which is
    theirs, not the node's."""
    return out[out.index(b"\n") + 1:]


class Telnet:
    """A raw telnet client of node 5: lines end with CR LF."""
    def __init__(self):
        end = time.monotonic() + 20
        while True:
            try:
                self.s = socket.create_connection(("127.0.0.1", tport), timeout=2)
                break
            except OSError:
                if time.monotonic() > end:
                    raise
                time.sleep(0.1)
        self.buf = b""
        self.read_until(re.compile(rb"5>"))

    def read_until(self, pattern, start=0, timeout=30):
        end = time.monotonic() + timeout
        while not pattern.search(self.buf, start):
            if time.monotonic() > end:
                raise SystemExit("FAIL: telnet: no %r in %r" % (pattern.pattern, self.buf[start:]))
            self.s.settimeout(max(0.05, end - time.monotonic()))
            try:
                got = self.s.recv(65536)
            except socket.timeout:
                continue
            if not got:
                raise SystemExit("FAIL: telnet closed: %r" % self.buf[start:])
            self.buf += got

    def run(self, line):
        start = len(self.buf)
        self.s.sendall(line + b"\r\n")
        self.read_until(re.compile(rb"\$-?\d+\r\n5>\x1a"), start)
        return after_echo(self.buf[start:])


class StockTelnet:
    """The stock telnet client, its output as a terminal gets it."""
    def __init__(self):
        self.path = os.path.join(work, "stock.out")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen([telnet_client, "127.0.0.1", str(tport)], stdin=subprocess.PIPE,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        self.wait(0, re.compile(rb"5>"))

    def seg(self, start):
        with open(self.path, "rb") as f:
            f.seek(start)
            return f.read()

    def wait(self, start, pattern, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.seg(start)
            if pattern.search(s):
                return s
            time.sleep(0.05)
        raise SystemExit("FAIL: stock telnet: no %r in %r" % (pattern.pattern, self.seg(start)))

    def run(self, line):
        start = os.path.getsize(self.path)
        self.proc.stdin.write(line + b"\n")
        self.proc.stdin.flush()
        return after_echo(self.wait(start, re.compile(rb"\$-?\d+\r?\n5>")))

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.out.close()


def qal_line(client, line):
    reply = client.call([0xFF, 2, 3] + list(line) + [0])
    return reply[:reply.index(0)]


n5 = Node(mirt, work, "n5", 5, 0x123456, bus_root, data=data_dir("n5", b"startqalserver\n"),
          more={"ZEL_TELNET_PORT": str(tport), "ZEL_QAL_PORT": str(qport5)})
n6 = Node(mirt, work, "n6", 6, 0x654321, bus_root, data=data_dir("n6"),
          more={"ZEL_QAL_PORT": str(qport6)})
for n in (n5, n6):
    n.wait_shell()
plant(n6)

# The devices are refused where they are made: one message each, with the
# file and its line.
load = console(n5, b"cfg load bad.cfg")
for line in (3, 5, 7, 9):
    expect(b"bad.cfg(%d): name with control bytes" % line in load,
           "load: no refusal of the name in line %d: %r" % (line, load))
ld = console(n5, b"zel ld")
expect(b"-Ok1" in ld and b"PWNED" not in ld and b"31m" not in ld and b"32m" not in ld and b"Z " not in ld,
       "zel ld after the load: %r" % ld)
console(n6, b"cfg load bad.cfg")

# Each place: (name, line, text it must show escaped or None); relayed
# places run through another node and are not asked of node 5 by node 6.
PLACES = [
    ("cfg load (messages)", b"cfg load bad.cfg", None),
    ("cfg load verbose (echo)", b"cfg load bad.cfg verbose", rb'-name "V\x1B]0;PWNED\x07\x1B[2J"'),
    ("zel ld", b"zel ld", None),
    ("cfg dump ZEL", b"cfg dump ZEL", rb'-use_file "w\x1B]0;X\x07\x1B[2J"'),
    ("zel <name> ws", b"zel " + NAMES[0] + b" ws", None),
    ("zel Ok1 ws <signal>", b"zel Ok1 ws \x1b]0;PWNED\x07 1", rb"signal '\x1B]0;PWNED\x07' not found"),
    ("unknown command", b"\x9b31mfoo", rb"Unknown command: '\x9B31mfoo'"),
    ("task <word>", b"task \x1b[2J", rb"Unknown parameter: '\x1B[2J'"),
    ("zel task <word>", b"zel task \x1b[2J", rb"Unknown parameter: '\x1B[2J'"),
    ("ver <word>", b"ver \x1b]0;X\x07", rb"Unknown parameter: '\x1B]0;X\x07'"),
    ("sysdump <word>", b"sysdump \x1b[31m", rb"Unknown parameter: '\x1B[31m'"),
    ("con <word>", b"con \x1b[2J", rb"\x1B[2J is not a valid argument"),
    ("zel <dev> stat <word>", b"zel Ok1 stat \x1b[2J", rb"Unknown parameter: '\x1B[2J'"),
    ("ft dir", b"ft dir", rb"eY\x7F\x08Z.txt"),
    ("ft del", b"ft del e*", rb"eW\xC2\x9B31m.txt deleted"),
    ("ft get raw.txt", b"ft get raw.txt", rb"R\x1B]0;PWNED\x07\x1B[2J \xC2\x9B31m \x9B32m \x7F\x08"),
    ("ft get (missing file)", b"ft get \x1b[2Jnone", rb"file '\x1B[2Jnone' not found"),
    ("call b.bat", b"call b.bat", rb"zel ld Y\x7F\x08Z"),
    ("node 6 zel ld", b"node 6 zel ld", None),
    ("node 6 ft dir", b"node 6 ft dir", rb"eX\x9B32m.txt"),
    ("node 6 call b.bat", b"node 6 call b.bat", rb"zel ld W\xC2\x9B31m X\x9B32m"),
    ("node 6 ft get raw.txt", b"node 6 ft get raw.txt", rb"R\x1B]0;PWNED\x07\x1B[2J \xC2\x9B31m"),
]
RELAYED = {p[0] for p in PLACES if p[1].startswith(b"node ")}
TERMINALS = ["console", "telnet", "stock telnet", "DeviceNet shell", "QAL 257/3"]
table = {}


def measure(term, run):
    for name, line, shown in PLACES:
        # A shell line of node 6's DeviceNet shell or of QAL has no input
        # stream for a "node" command of its own.
        if term in ("DeviceNet shell", "QAL 257/3") and name in RELAYED:
            continue
        if name in ("ft dir", "ft del"):
            plant(n5)
        out = run(line)
        if name in RELAYED and out.startswith(b"node 6 not found"):
            # Opening the connection to node 6 fails now and then (a fault
            # of its own, not what is checked here): once more.
            print("(%s on %s: node 6 not found, asked again)" % (name, term))
            time.sleep(1.5)
            out = run(line)
        table[(name, term)] = raw_count(out)
        if shown is not None:
            expect(shown in out, "%s on %s: %r not shown: %r" % (name, term, shown, out[:600]))


measure("console", lambda line: console(n5, line))
tn = Telnet()
measure("telnet", tn.run)
if telnet_client:
    stock = StockTelnet()
    measure("stock telnet", stock.run)
    stock.close()
measure("DeviceNet shell", lambda line: console(n6, b"node 5 " + line))
qal = Client(qport5, timeout=30)
measure("QAL 257/3", lambda line: qal_line(qal, line))

# rlogin from the console: the other node's reply shown escaped.
start = os.path.getsize(n5.out)
n5.proc.stdin.write(b"rlogin 6\n")
n5.proc.stdin.flush()
time.sleep(1.5)
n5.proc.stdin.write(b"ft get raw.txt\n")
n5.proc.stdin.flush()
time.sleep(1.5)
out = console(n5, b"exit")
with open(n5.out, "rb") as f:
    f.seek(start)
    out = f.read()
expect(b"R\\x1B]0;PWNED" in out, "rlogin: raw.txt not shown escaped: %r" % out)
table[("rlogin 6: ft get raw.txt", "console")] = raw_count(out)

for n in (n5, n6):
    expect(n.alive(), "%s ended" % n.name)
# The consoles' whole output, the session's.
for n in (n5, n6):
    with open(n.out, "rb") as f:
        table[("whole output of %s" % n.name, "console")] = raw_count(f.read())
table[("whole session (but echoes)", "telnet")] = sum(table[(p[0], "telnet")] for p in PLACES)

names = [p[0] for p in PLACES] + ["rlogin 6: ft get raw.txt", "whole output of n5", "whole output of n6",
                                  "whole session (but echoes)"]
print("raw bytes seen | " + " | ".join(TERMINALS))
for name in names:
    cells = [str(table[(name, t)]) if (name, t) in table else "-" for t in TERMINALS]
    print("%s | %s" % (name, " | ".join(cells)))
bad = {k: v for k, v in table.items() if v}
expect(not bad, "raw bytes reached a terminal: %r" % bad)
for n in (n5, n6):
    n.stop()
if failures:
    raise SystemExit("FAIL: %d check(s)" % len(failures))
print("texts done")
PY

TELNET_CLIENT="$client" run_driver "texts done"
[ -n "$client" ] || echo "(no stock telnet client: its column was left out)"
echo "PASS: names, file names, batch lines and relayed replies reach no terminal raw"
exit 0
