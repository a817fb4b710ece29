#!/bin/sh
# A flood of new QAL clients over UDP against the running program: 300 new
# sources a second, up to more than the client table holds, that send
# keep-alives only, then the same with requests. During each flood, new clients of
# a stranger's address and of the trusted address send a request; a client
# that asked before the flood goes on being served.
#   keep-alives only: the stranger's and the trusted address's new clients
#                     are all admitted (a client counts from its first
#                     request; clients that never asked make room);
#   requests:         the trusted address's new clients are all admitted
#                     (room is kept for trusted addresses).
# Then a flood of datagrams at a high rate (40,000 a second, fewer under
# ThreadSanitizer) from 5,000 source ports of 127.0.0.2 .. 127.0.0.51: in
# turn keep-alives, datagrams too short to carry a message, and requests.
# Meanwhile a client of the trusted address asks one request after the
# other: at least 90 % are answered with the default CPU share (the server
# keeps its socket drained and serves trusted senders first, so the kernel
# does not drop the trusted client's datagrams with the flood's).
# The figures (clients admitted during each flood, the trusted client's
# answers under the rate flood) are printed.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work qalflood
port=13070
mport=13071

cat >"$work/flood.py" <<'PY'
# Datagrams at a fixed rate from many source ports until killed.
import resource, socket, sys, time

port, rate = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
socks = []
for i in range(5000):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.%d" % (2 + i % 50), 0))
    s.setblocking(False)
    socks.append(s)
# A keep-alive, a datagram too short for a message, a request (257/1).
kinds = [b"\x00\x01", b"\x00", bytes([0x01, 0xFF, 2, 1, 0, 1])]
dest = ("127.0.0.1", port)
print("flooding", flush=True)
start, sent = time.monotonic(), 0
while True:
    due = int((time.monotonic() - start) * rate)
    while sent < due:
        try:
            socks[sent % 5000].sendto(kinds[sent % 3], dest)
        except OSError:
            pass
        sent += 1
    time.sleep(0.001)
PY

cat >"$work/client.py" <<'PY'
# Floods of new QAL clients and the probes that try to get in meanwhile.
import os, resource, socket, sys, threading, time
from qalclient import Client, expect

port = int(sys.argv[1])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))

# 257/1, the start-up state: a request every node answers.
STATE = [0xFF, 2, 1]


def source(i):
    """Source address i of the flood: 127.0.1.1 .. 127.0.2.250."""
    return "127.0.%d.%d" % (1 + i // 250 % 2, 1 + i % 250)


# Under ThreadSanitizer the node is many times slower: a smaller table
# (ZEL_QAL_MAX_CLIENTS=256, set below) filled by a slower flood, and longer
# waits for replies.
SLOW = os.environ.get("ZEL_IT_TSAN") == "1"
RATE = 100 if SLOW else 300
WAIT = 2.0 if SLOW else 0.5


def datagram(body):
    return bytes(body) + b"\x00\x01"


class Flood(threading.Thread):
    """New sources at rate a second, up to 1,200 (more than the client
    table holds), each sending a datagram of body (a keep-alive when empty)
    every 1.5 s, spread evenly, until the flood ends."""

    def __init__(self, body, rate):
        super().__init__(daemon=True)
        self.body, self.rate, self.sent = body, rate, 0
        self.running = True

    def run(self):
        sources = []
        start = last = time.monotonic()
        turn, owed = 0, 0.0
        while self.running:
            now = time.monotonic()
            while self.sent < min(1200, int((now - start) * self.rate)):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind((source(self.sent), 0))
                s.sendto(datagram(self.body), ("127.0.0.1", port))
                sources.append(s)
                self.sent += 1
            owed += len(sources) * (now - last) / 1.5
            last = now
            while owed >= 1:
                sources[turn % len(sources)].sendto(datagram(self.body), ("127.0.0.1", port))
                turn += 1
                owed -= 1
            time.sleep(0.01)
        for s in sources:
            s.close()


def answered(client, tries=6 if SLOW else 3):
    """Whether the client gets an answer to one of tries requests (a
    datagram may be lost in a full socket; under ThreadSanitizer the IP task
    is often over its share, where a new sender's request waits for the
    allowance that the flood's senders draw on too)."""
    for _ in range(tries):
        try:
            client.call(STATE)
            return True
        except socket.timeout:
            pass
    return False


def admitted(address, n):
    """How many of n new clients from address get an answer."""
    got = 0
    for _ in range(n):
        c = Client(port, source=address, timeout=WAIT)
        got += answered(c)
        c.sock.close()
    return got


def keep_alive():
    """The earlier client stays: a keep-alive every half second, three
    times as often as each of the flood's senders (one held back on a busy
    host must not make it the client silent longest)."""
    while True:
        early.send_keep_alive()
        time.sleep(0.5)


early = Client(port, source="127.0.3.1", timeout=WAIT)
early.call(STATE)
early.send_keep_alive = lambda: early.sock.sendto(b"\x00\x00", early.server)
threading.Thread(target=keep_alive, daemon=True).start()
failures = []


# A request that wants no reply and runs nothing: header 0x80, command 510.
NOTHING = [0x80, 0xFF, 0xFF]
for name, body, rate, want in (("keep-alives", [], RATE, ("stranger", "trusted")),
                               ("requests", NOTHING, RATE, ("trusted",))):
    flood = Flood(body, rate)
    flood.start()
    time.sleep(6)
    stranger = admitted("127.0.3.2", 10)
    trusted = admitted("127.0.0.1", 10)
    kept = "served" if answered(early) else "not served"
    flood.running = False
    flood.join()
    print("%s flood (%d sources): clients admitted: stranger %d/10, trusted %d/10; the earlier client %s"
          % (name, flood.sent, stranger, trusted, kept))
    if "stranger" in want and stranger != 10:
        failures.append("%s flood: stranger's new clients not admitted" % name)
    if "trusted" in want and trusted != 10:
        failures.append("%s flood: trusted address's new clients not admitted" % name)
    if kept != "served":
        failures.append("%s flood: the earlier client not served" % name)
    time.sleep(3.5)   # the flood's clients fall silent and are removed

# The rate flood, in a process of its own.
import subprocess
rate = 4000 if SLOW else 40000
flooder = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "flood.py"), str(port), str(rate)],
                           stdout=subprocess.PIPE, text=True)
expect(flooder.stdout.readline().strip() == "flooding", "flood did not start")
time.sleep(1)
trusted = Client(port, source="127.0.0.1", timeout=WAIT)
asked = answered_now = 0
end = time.monotonic() + 4
while time.monotonic() < end:
    asked += 1
    try:
        trusted.exchange(STATE)
        answered_now += 1
    except socket.timeout:
        pass
flooder.kill()
flooder.wait()
print("rate flood (%d datagrams/s from 5000 ports): the trusted client answered %d of %d" % (rate, answered_now, asked))
if answered_now < 0.9 * asked:
    failures.append("rate flood: the trusted client answered %d of %d" % (answered_now, asked))
expect(not failures, "; ".join(failures))
print("client done")
PY

table=1024
[ "${ZEL_IT_TSAN:-0}" = 1 ] && table=256
start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1 \
  ZEL_QAL_MAX_CLIENTS=$table
# The log on the console until the server is online.
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
echo "log o" >&3
run_client "$port"
cat "$work/client.out"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: QAL client table under a flood of new clients"
exit 0
