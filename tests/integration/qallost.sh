#!/bin/sh
# Lost QAL clients of the running program are always cleaned up, however
# many go at once, and a shell line that runs long keeps its client.
#   - 100, 400 and 1000 clients (from many loopback addresses) each
#     subscribe two signals (258/5); two more, from 127.0.0.1, take an
#     output each as its owner (1/0) and switch it on (1/1). All of them
#     fall silent at the same moment. Once the node has forgotten them, no
#     subscription record and no client record of theirs is left (255/1
#     pools), and each owned output is released and written 0.
#   - A subscription that fails (a device or signal that does not exist, a
#     signal that cannot be read) leaves no record.
#   - A shell line (257/3) that sleeps 5 s gets its reply although its
#     client is silent meanwhile; a silent client without a line is still
#     forgotten after 3 s, and so is the line's client 3 s after the reply.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
# QALLOST_SIZES (e.g. "1000") chooses the numbers of clients lost at once.
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }

make_work qallost
# Ports of their own, so that it can run beside the other QAL tests.
port=13060
mport=13061
# Under ThreadSanitizer the 1,000 clients alone fill the node's time.
if [ "${ZEL_IT_TSAN:-0}" = 1 ]; then sizes=${QALLOST_SIZES:-100,400}; else sizes=${QALLOST_SIZES:-100,400,1000}; fi

cat >"$work/client.py" <<'PY'
# Many QAL clients over UDP that vanish together; a long shell line.
import resource, struct, sys, threading, time
from qalclient import Client, cstr, expect, list_signals, tagged, tagged_int, tagged_real, text

port = int(sys.argv[1])
sizes = [int(n) for n in sys.argv[2].split(",")]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = min(hard, 4096) if hard != resource.RLIM_INFINITY else 4096
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


class KeepAlive(threading.Thread):
    """Keeps the clients it is given alive from a thread of its own: a
    keep-alive to each of them every PERIOD s (the node forgets a client
    after 3 s), however long the requests of the main thread wait for their
    answers. Paced at RATE datagrams a second at most, so that the node's
    socket does not run full while its server thread works within its share
    of the CPU (2500 a second); a thread that was held up sends what is due
    at once, but never more than 20 ms worth. It notes the longest time
    between two keep-alives of one client, the figure that tells a node
    that forgot a client kept alive from a test that fell behind."""
    PERIOD, RATE, BATCH = 1.0, 2000, 5

    def __init__(self):
        super().__init__(daemon=True)
        self.lock = threading.Lock()
        self.clients = []
        self.last = {}
        self.gap = 0.0
        self.failed = 0

    def add(self, client):
        with self.lock:
            self.clients.append(client)
            self.last[client] = time.monotonic()

    def keep(self, clients):
        """Keeps these clients from now on, and no others: once this has
        returned, the thread no longer touches the others (their sockets
        may be closed)."""
        with self.lock:
            now = time.monotonic()
            self.clients = list(clients)
            self.last = {c: self.last.get(c, now) for c in self.clients}

    def longest_gap(self):
        """The longest time between two keep-alives of one client since the
        last call; the clients kept start over from now."""
        with self.lock:
            now = time.monotonic()
            gap = max([self.gap] + [now - t for t in self.last.values()])
            self.gap = 0.0
            self.last = {c: now for c in self.last}
            return gap

    def run(self):
        start, sent = time.monotonic(), 0      # of the sweep under way
        while True:
            with self.lock:
                batch = self.clients[sent:sent + self.BATCH]
                now = time.monotonic()
                for c in batch:
                    c.seq = (c.seq + 1) & 0xFFFF
                    try:
                        c.sock.sendto(c.seq.to_bytes(2, "big"), c.server)
                    except OSError:
                        self.failed += 1
                    self.gap = max(self.gap, now - self.last.get(c, now))
                    self.last[c] = now
                more = sent + len(batch) < len(self.clients)
            sent += len(batch)
            if not more:
                start, sent = start + max(self.PERIOD, sent / self.RATE), 0
            due = start + sent / self.RATE
            now = time.monotonic()
            if due > now:
                time.sleep(due - now)
            else:
                start += max(0.0, now - 0.02 - due)


# The observer stays a client of the node all along: kept alive while it
# asks nothing.
obs = Client(port, source="127.0.0.1", timeout=10)
alive = KeepAlive()
alive.add(obs)
alive.start()

failures = []
def check(cond, what):
    """Notes a failure and goes on, so that every figure is measured."""
    if not cond:
        print("FAILED: " + what)
        failures.append(what)

def retry(client, body, tries=5):
    """The reply message to body, asked again when no reply came within 2 s
    (the requests asked here may be asked twice)."""
    client.sock.settimeout(2)
    for _ in range(tries - 1):
        try:
            return client.exchange(body)
        except OSError:
            print("no reply to %s, asked again" % bytes(body).hex())
    client.sock.settimeout(10)
    return client.exchange(body)

def call(client, body):
    msg = retry(client, body)
    expect(not msg[0] & 0x80, "error reply %s to %s" % (msg.hex(), bytes(body).hex()))
    return msg[1:]

def pools():
    """name -> (records, in use) of 255/1 ("wwws" rows)."""
    b = call(obs, [0xFF, 0, 1])
    out, i = {}, 0
    while i < len(b):
        size, total, inuse = struct.unpack(">HHH", b[i:i + 6])
        name, i = cstr(b, i + 6)
        out[name] = (total, inuse)
    return out

def inuse(p, name):
    return p.get(name, (0, 0))[1]

def handle_of(name):
    """The node's handle of a device (258/4)."""
    r = call(obs, [0xFF, 3, 4] + text(name) + [0x08])
    hops, i = cstr(r, 0)
    h = int.from_bytes(r[i:i + 2], "big")
    expect(hops == "" and h >= 32, "no handle for %s: %r" % (name, r))
    return h

def subscribe(client, handle, signal, on=True):
    return retry(client, [0xFF, 3, 5, handle >> 8, handle & 0xFF, signal | (0x80 if on else 0)])

def signal_value(device, name):
    _, rows = list_signals(obs, device)
    for kind, number, unit, n, value, _ in rows:
        if kind == "signal" and n.lower() == name.lower():
            return value
    raise SystemExit("FAIL: %s has no signal %s" % (device, name))

def owner_of(device):
    """The name of the device connected as the owner (258/2), "" when none."""
    b = call(obs, [0xFF, 3, 2] + text(device) + tagged_int(1))
    i = 0
    while i < len(b):
        name, i = cstr(b, i)
        peer, i = cstr(b, i)
        i += 1
        if name == "Owner":
            return peer
    return ""

RECORDS = ("qal:client-list", "qal/devmap:client-list", "qal/devmap:client-sigmap")
subscribed = [handle_of("Anin1"), handle_of("Anin2")]
outputs = ["Anout1", "Anout2"]
out_handles = [handle_of(n) for n in outputs]

# ---- a subscription that fails leaves no record
base = pools()
cases = [
    ("no such device", 0x7FE0, 1),
    ("no such signal", subscribed[0], 7),
    ("signal above 31", subscribed[0], 40),
    ("unreadable signal", subscribed[0], 1),
]
for what, h, sig in cases:
    msg = subscribe(obs, h, sig)
    expect(msg[0] & 0x80, "258/5 of %s did not fail: %s" % (what, msg.hex()))
p = pools()
left = [inuse(p, n) - inuse(base, n) for n in RECORDS[1:]]
print("failed subscriptions: records left %s (client, signal)" % left)
check(left == [0, 0], "a failed 258/5 left records: client %d, signal %d" % tuple(left))

# ---- N clients lost at once
results = []
for n in sizes:
    base = pools()
    clients = []
    t_setup = time.time()
    alive.longest_gap()
    for k in range(n):
        a = k // 16
        c = Client(port, source="127.1.%d.%d" % (a // 200, a % 200 + 1), timeout=10)
        clients.append(c)
        for h in subscribed:
            msg = subscribe(c, h, 3)
            expect(not msg[0] & 0x80, "client %d: 258/5 failed: %s" % (k, msg.hex()))
        alive.add(c)
    owners = []
    for k, h in enumerate(out_handles):
        o = Client(port, source="127.0.0.1", timeout=10)
        owners.append(o)
        r = retry(o, [1, 0, h >> 8, h & 0xFF] + text("lost%d" % k))
        expect(not r[0] & 0x80, "1/0 of %s failed: %s" % (outputs[k], r.hex()))
        status, _ = tagged(r, 1)
        expect(status != -1, "%s not taken" % outputs[k])
        r = retry(o, [1, 1, h >> 8, h & 0xFF] + tagged_real(5.0))
        expect(not r[0] & 0x80, "1/1 on %s failed: %s" % (outputs[k], r.hex()))
        for h2 in subscribed:
            subscribe(o, h2, 3)
        alive.add(o)
    print("round %d: set up in %.1f s" % (n, time.time() - t_setup))
    time.sleep(0.2)
    p = pools()
    made = [inuse(p, name) - inuse(base, name) for name in RECORDS]
    on = [signal_value(d, "SetPoint") for d in outputs]
    owned = [owner_of(d) for d in outputs]
    # All fall silent now.
    gap = alive.longest_gap()
    alive.keep([obs])
    for c in clients + owners:
        c.sock.close()
    print("round %d: made %s, outputs %s owned by %s; keep-alives of one client at most %.2f s apart"
          " (%d not sent)" % (n, made, on, owned, gap, alive.failed))
    check(made[2] == 2 * (n + 2), "round %d: %d signal records made, not %d (keep-alives at most %.2f s apart)"
          % (n, made[2], 2 * (n + 2), gap))
    expect(all(abs(v - 5.0) < 0.01 for v in on) and all(owned), "round %d: outputs not owned and on" % n)
    t0 = time.time()
    while True:
        time.sleep(0.5)
        p = pools()
        left = [inuse(p, name) - inuse(base, name) for name in RECORDS]
        if left == [0, 0, 0] or time.time() - t0 > 25:
            break
    owned = [owner_of(d) for d in outputs]
    on = [signal_value(d, "SetPoint") for d in outputs]
    print("round %d: after %.1f s left: qal clients %d, subscription clients %d of %d, signal records %d of %d; "
          "outputs owned %s, set points %s"
          % (n, time.time() - t0, left[0], left[1], made[1], left[2], made[2], owned, on))
    results.append((n, left, owned, on))
for n, left, owned, on in results:
    check(left == [0, 0, 0], "%d clients lost: records left %s" % (n, left))
    check(not any(owned), "%d clients lost: outputs still owned %s" % (n, owned))
    check(all(v == 0 for v in on), "%d clients lost: outputs not written 0: %s" % (n, on))

# ---- a shell line that runs 5 s keeps its silent client; a silent client
# without one is forgotten after 3 s, and so is the line's client 3 s after
# its answer
def clients_listed():
    """Addresses of the server's clients (257/5: "bss" per server, then per
    client; online flag, port, address)."""
    b = call(obs, [0xFF, 2, 5])
    out, i = [], 0
    while i < len(b):
        flag = b[i]
        _, i = cstr(b, i + 1)
        address, i = cstr(b, i)
        if flag < 2:
            out.append(address)
    return out

LINE, OTHER = "127.0.0.10", "127.0.0.9"   # the node trusts the line's address
line = Client(port, source=LINE, timeout=12)
other = Client(port, source=OTHER, timeout=5)
call(other, [0xFF, 2, 1])
line.txid = (line.txid + 1) & 0x1F
line.send(line.txid, [0xFF, 2, 3] + text("sleep 5000"))
t0 = time.time()
seen = {}
while time.time() - t0 < 4.7:
    time.sleep(0.5)
    listed = clients_listed()
    seen[round(time.time() - t0, 1)] = (LINE in listed, OTHER in listed)
print("while the line runs (s: line client listed, silent client listed):", sorted(seen.items()))
late = [v for t, v in seen.items() if t >= 4.0]
check(late and all(v[0] for v in late), "the line's client was forgotten while its line ran")
check(late and not any(v[1] for v in late), "the silent client without a line was kept")
msg = None
try:
    while True:
        data, _ = line.sock.recvfrom(4096)
        if len(data) > 2 and data[0] & 0x1F == line.txid:
            msg = data[:-2]
            break
except OSError:
    pass
took = time.time() - t0
check(msg is not None, "no reply to the shell line of 5 s within %.1f s" % took)
if msg is not None:
    check(not msg[0] & 0x80, "shell line failed: %s" % msg.hex())
    output, i = cstr(msg, 1)
    result, i = tagged(msg, i)
    print("shell line of 5 s answered after %.1f s: %r, result %d" % (took, output, result))
    check(result == 0 and took >= 4.9, "shell line reply %r %d after %.1f s" % (output, result, took))
    # Silent from now on: kept for its 3 s, then forgotten.
    t1 = time.time()
    gone = None
    while time.time() - t1 < 6:
        time.sleep(0.25)
        if LINE not in clients_listed():
            gone = time.time() - t1
            break
    print("line client forgotten %s s after the answer" % (None if gone is None else round(gone, 1)))
    check(gone is not None and gone > 2.5, "line client after the answer: forgotten after %s s" % gone)
expect(not failures, "; ".join(failures))
print("client done")
PY

# 1,000 untrusted clients need more than the share of the default client
# table (1,024) that untrusted addresses may fill.
start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1,127.0.0.10 \
  ZEL_QAL_MAX_CLIENTS=2048
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
# Thousands of client lines would only load the one CPU of a pinned run.
echo "log f" >&3
run_client "$port" "$sizes"
cat "$work/client.out"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: lost clients cleaned up, long shell line answered"
exit 0
