#!/bin/sh
# New QAL clients get in while the client places are full, on the running
# program (trusted senders 127.0.0.1 and the main computer's 127.0.0.200):
#   - a flood spread over many senders (1,000: 50 ports on each of
#     127.0.0.2 .. 127.0.0.21, 257/1 requests, 500 a second in all) fills
#     the untrusted peers' places; a new client on 127.0.0.77 that asks
#     257/1 ten times a second is answered within 1 s of its first request
#     and then at least 90 % of the time;
#   - 70 ports that send with the main computer's address (32 datagrams a
#     second in all) fill its 64 places; the main computer, coming back
#     from a new port, is answered as the new client above;
#   - meanwhile a client of 127.0.0.1 is answered at least 90 % of the time,
#     and a client that owns an output through command 1 (1/0, 1/1) and one
#     that subscribed a signal (258/5), both untrusted and sending only a
#     keep-alive every 2.7 s, keep their state: the clients silent longest
#     that hold nothing give way, not they (clients that hold something
#     are sure of half of the places).
# The figures (first answer, share answered) are printed.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
# QALGIVEWAY_SPREAD="senders,rate,seconds" sets the spread flood (default
# "1000,500,8": each sender asks every 2 s, well within the 3 s after
# which a silent client is forgotten, so that the places stay full; the
# seconds are those the new client asks); for figures.
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }

make_work qalgiveway
port=13092
mport=13093
spread=${QALGIVEWAY_SPREAD:-1000,500,8}

cat >"$work/flood.py" <<'PY'
# 257/1 requests from ports of addresses at a fixed rate, in turn, until
# killed: port first last-address-byte count rate (addresses 127.0.0.first
# .. 127.0.0.last, count sockets spread over them).
import resource, socket, sys, time

port, first, last, count, rate = (int(a) for a in sys.argv[1:6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 16384), hard))
n = last - first + 1
socks = []
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.%d" % (first + i % n), 0))
    s.setblocking(False)
    socks.append(s)
dest = ("127.0.0.1", port)
print("flooding", flush=True)
start, sent = time.monotonic(), 0
while True:
    due = int((time.monotonic() - start) * rate)
    while sent < due:
        seq = (sent // count + 1) & 0xFFFF
        try:
            socks[sent % count].sendto(bytes([0x01, 0xFF, 2, 1]) + seq.to_bytes(2, "big"), dest)
        except OSError:
            pass
        sent += 1
    time.sleep(0.002)
PY

cat >"$work/client.py" <<'PY'
# Probes that ask during the floods; an owner and a subscriber that stay.
import os, resource, socket, subprocess, sys, threading, time
from qalclient import Client, cstr, expect, list_signals, tagged, tagged_real, text

port = int(sys.argv[1])
senders, rate, ask = (int(a) for a in sys.argv[2].split(","))
STATE = [0xFF, 2, 1]
failures = []


def check(cond, what):
    if not cond:
        print("FAILED: " + what)
        failures.append(what)


class Probe(threading.Thread):
    """Asks 257/1 ten times a second from one port of source; a request
    counts as answered when its reply comes within 1 s."""

    def __init__(self, source):
        super().__init__(daemon=True)
        self.c = Client(port, source=source, timeout=0.05)
        self.sent = {}        # txid -> time sent
        self.times = []       # (sent, answered or None)
        self.running = True

    def run(self):
        start = time.monotonic()
        k = 0
        while self.running:
            due = start + k * 0.1
            while time.monotonic() < due:
                self.receive(due)
            self.c.txid = (self.c.txid + 1) & 0x1F
            self.c.send(self.c.txid, STATE)
            self.times.append([time.monotonic(), None])
            self.sent[self.c.txid] = len(self.times) - 1
            k += 1
        end = time.monotonic() + 1
        while time.monotonic() < end:
            self.receive(end)

    def receive(self, until):
        self.c.sock.settimeout(max(0.001, until - time.monotonic()))
        try:
            data, _ = self.c.sock.recvfrom(4096)
        except socket.timeout:
            return
        if len(data) < 3:
            return
        i = self.sent.pop(data[0] & 0x1F, None)
        if i is not None and time.monotonic() - self.times[i][0] <= 1.0:
            self.times[i][1] = time.monotonic()

    def stop(self):
        self.running = False
        self.join()

    def figures(self):
        """(seconds to the first answer or None, answered, asked after it)."""
        t = self.times
        first = next((i for i, x in enumerate(t) if x[1] is not None), None)
        if first is None:
            return None, 0, len(t)
        rest = t[first:]
        return t[first][1] - t[0][0], sum(1 for x in rest if x[1] is not None), len(rest)


def judge(what, probe, first_limit=1.0):
    first, got, asked = probe.figures()
    shown = "none" if first is None else "%.3f s" % first
    print("%s: first answer after %s, then %d of %d answered (%.1f %%)"
          % (what, shown, got, asked, 100.0 * got / max(asked, 1)))
    check(first is not None and first <= first_limit, "%s: no answer within 1 s" % what)
    check(got >= 0.9 * asked, "%s: fewer than 90 %% answered" % what)


def flood(first, last, count, rate):
    p = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "flood.py"), str(port),
                          str(first), str(last), str(count), str(rate)], stdout=subprocess.PIPE, text=True)
    expect(p.stdout.readline().strip() == "flooding", "flood did not start")
    return p


# ---- an owner and a subscriber, untrusted, that only keep alive
obs = Client(port, source="127.0.0.1", timeout=2)


def handle_of(name):
    r = obs.call([0xFF, 3, 4] + text(name) + [0x08])
    hops, i = cstr(r, 0)
    return int.from_bytes(r[i:i + 2], "big")


def owner_of(device):
    b = obs.call([0xFF, 3, 2] + text(device) + [0x09])
    i = 0
    while i < len(b):
        name, i = cstr(b, i)
        peer, i = cstr(b, i)
        i += 1
        if name == "Owner":
            return peer
    return ""


def set_point(device):
    _, rows = list_signals(obs, device)
    return next(v for kind, _, _, n, v, _ in rows if kind == "signal" and n.lower() == "setpoint")


def sig_records():
    b = obs.call([0xFF, 0, 1])
    i = 0
    while i < len(b):
        inuse = int.from_bytes(b[i + 4:i + 6], "big")
        name, i = cstr(b, i + 6)
        if name == "qal/devmap:client-sigmap":
            return inuse
    return -1


out = handle_of("Anout1")
owner = Client(port, source="127.0.0.30", timeout=2)
msg = owner.exchange([1, 0, out >> 8, out & 0xFF] + text("giveway"))
expect(not msg[0] & 0x80 and tagged(msg, 1)[0] != -1, "1/0 on Anout1 not taken: %s" % msg.hex())
msg = owner.exchange([1, 1, out >> 8, out & 0xFF] + tagged_real(5.0))
expect(not msg[0] & 0x80, "1/1 on Anout1 failed: %s" % msg.hex())
subscriber = Client(port, source="127.0.0.31", timeout=2)
anin = handle_of("Anin1")
msg = subscriber.exchange([0xFF, 3, 5, anin >> 8, anin & 0xFF, 0x83])
expect(not msg[0] & 0x80, "258/5 failed: %s" % msg.hex())
owned, sigs = owner_of("Anout1"), sig_records()
print("before the floods: Anout1 owned by %r, set point %s; %d signal records" % (owned, set_point("Anout1"), sigs))


def keep_alive():
    while True:
        time.sleep(2.7)
        for c in (owner, subscriber):
            c.seq = (c.seq + 1) & 0xFFFF
            c.sock.sendto(c.seq.to_bytes(2, "big"), c.server)


threading.Thread(target=keep_alive, daemon=True).start()

# ---- the spread flood, then the main computer's address flood
for what, source, args in (("new client (127.0.0.77)", "127.0.0.77", (2, 21, senders, rate)),
                           ("main computer from a new port", "127.0.0.200", (200, 200, 70, 32))):
    f = flood(*args)
    time.sleep(max(4.0, 1.2 * args[2] / args[3]))   # every sender has asked once
    trusted, probe = Probe("127.0.0.1"), Probe(source)
    trusted.start()
    probe.start()
    time.sleep(ask)
    probe.stop()
    trusted.stop()
    f.kill()
    f.wait()
    print("flood of %d senders on 127.0.0.%d..%d, %d datagrams a second:" % (args[2], args[0], args[1], args[3]))
    judge("  " + what, probe)
    judge("  trusted client", trusted)
    time.sleep(3.5)   # the flood's clients are forgotten

# ---- the owner and the subscriber kept their state
msg = owner.exchange([1, 1, out >> 8, out & 0xFF] + tagged_real(6.0))
print("after the floods: owner's 1/1 %s; Anout1 owned by %r, set point %s; %d signal records"
      % ("answered" if not msg[0] & 0x80 else "refused", owner_of("Anout1"), set_point("Anout1"), sig_records()))
check(not msg[0] & 0x80 and owner_of("Anout1") == owned and abs(set_point("Anout1") - 6.0) < 0.01,
      "the owner lost Anout1")
check(sig_records() == sigs, "the subscriber's signal was dropped")
msg = subscriber.exchange([0xFF, 3, 5, anin >> 8, anin & 0xFF, 0x03])
check(not msg[0] & 0x80 and sig_records() == sigs - 1, "the subscriber is not the client that subscribed")
expect(not failures, "; ".join(failures))
print("client done")
PY

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1,127.0.0.200
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
echo "log o" >&3
run_client "$port" "$spread"
cat "$work/client.out"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: new clients get in while the client places are full"
exit 0
