#!/bin/sh
# Forged clients that hold something (one subscription each) do not keep
# the real ones out, on the running zelapp-nalb (the Stov board, board type
# 23, whose software enable follows the main computer; trusted senders
# 127.0.0.1 and the main computer's 127.0.0.200):
#   - 1,500 spoofed untrusted senders (50 ports on each of 127.0.0.2 ..
#     127.0.0.31) each subscribe a signal once (258/5) and then only send
#     keep-alives, 625 datagrams a second in all;
#   - 70 ports of the trusted 127.0.0.1 that subscribe once and then send
#     a keep-alive every 2.5 s, then the 1,500 untrusted senders: the two
#     trusted addresses together take more than the records kept for the
#     trusted, and the table is full before the untrusted share is;
#   - 70 ports that send with the main computer's address each subscribe
#     once and then send a keep-alive every 2.5 s (28 datagrams a second);
# under each flood, the main computer from a new port and a new untrusted
# client that ask 257/1 ten times a second are answered within 1 s of
# their first request, and then the main computer at least 90 % and the
# new client at least 80 % of the time; three untrusted clients already in,
# polling once a second, are answered at least 90 % of the time; an
# untrusted owner (1/0, 1/1) and subscriber (258/5), and the main
# computer's own owner and subscriber, that keep talking (a keep-alive a
# second) keep their state. The software enable stays granted while the
# main computer is connected, through the flood of its address and after
# the forged clients are gone, and is withdrawn once the main computer's
# last client is gone. The figures (first answer, share answered) are
# printed.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
# QALHOLDERS_FLOODS="untrusted,trusted,mc" chooses the floods (for figures).
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }

make_work qalholders
port=13096
mport=13097
mc=127.0.0.200

# The hub (and with it the main computer's supervision) comes with the
# first look-up of a name below "Safety"; two filters that clients own.
cat >"$work/hub.cfg" <<'CFG'
ZEL:CFG_2.0::
PARAMETER:
-path "Safety/InPort1/LogEnable" -value 0
VARIABLEDEVICE:
-name "Out1"
VARIABLEDEVICE:
-name "Out2"
FILTERDEVICE:
-name "Own1" -use_output "Out1"
FILTERDEVICE:
-name "Own2" -use_output "Out2"
CFG_END
CFG

cat >"$work/forge.py" <<'PY'
# Forged clients: each port's first datagram subscribes signal 3 of one
# device (258/5), its later ones are keep-alives; ports in turn at a fixed
# rate, until killed: port first last-address-byte count rate handle.
import resource, socket, sys, time

port, first, last, count, rate, handle = (int(a) for a in sys.argv[1:7])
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
subscribe = bytes([0x01, 0xFF, 3, 5, handle >> 8, handle & 0xFF, 0x83])
print("flooding", flush=True)
start, sent = time.monotonic(), 0
while True:
    due = int((time.monotonic() - start) * rate)
    while sent < due:
        seq = (sent // count + 1) & 0xFFFF
        try:
            socks[sent % count].sendto((subscribe if sent < count else b"") + seq.to_bytes(2, "big"), dest)
        except OSError:
            pass
        sent += 1
    time.sleep(0.002)
PY

cat >"$work/client.py" <<'PY'
import os, socket, subprocess, sys, threading, time
from qalclient import Client, cstr, expect, tagged, tagged_int, tagged_number, text
import simboard

port, ctl, mc, floods = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4].split(",")
STATE = [0xFF, 2, 1]
failures = []


def check(cond, what):
    if not cond:
        print("FAILED: " + what)
        failures.append(what)


class Poller(threading.Thread):
    """Asks 257/1 every period seconds from one port of source; a request
    counts as answered when its reply comes within 1 s."""

    def __init__(self, source, period):
        super().__init__(daemon=True)
        self.c = Client(port, source=source, timeout=0.05)
        self.period = period
        self.sent = {}        # txid -> index in times
        self.times = []       # [sent, answered or None]
        self.running = True
        self.lock = threading.Lock()

    def run(self):
        start = time.monotonic()
        k = 0
        while self.running:
            due = start + k * self.period
            while time.monotonic() < due and self.running:
                self.receive(min(due, time.monotonic() + 0.1))
            if not self.running:
                break
            self.c.txid = (self.c.txid + 1) & 0x1F
            self.c.send(self.c.txid, STATE)
            with self.lock:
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
        with self.lock:
            i = self.sent.pop(data[0] & 0x1F, None)
            if i is not None and time.monotonic() - self.times[i][0] <= 1.0:
                self.times[i][1] = time.monotonic()

    def mark(self):
        """Counting starts afresh (the requests asked so far are left out)."""
        with self.lock:
            self.base = len(self.times)

    def stop(self):
        self.running = False
        self.join()

    def figures(self, since=0):
        """(seconds to the first answer or None, answered, asked after it)."""
        with self.lock:
            t = self.times[since:]
        first = next((i for i, x in enumerate(t) if x[1] is not None), None)
        if first is None:
            return None, 0, len(t)
        rest = t[first:]
        return t[first][1] - t[0][0], sum(1 for x in rest if x[1] is not None), len(rest)


def judge(what, figures, share, first_limit=1.0):
    first, got, asked = figures
    shown = "none" if first is None else "%.3f s" % first
    print("  %s: first answer after %s, then %d of %d answered (%.1f %%)"
          % (what, shown, got, asked, 100.0 * got / max(asked, 1)))
    check(first is not None and first <= first_limit, "%s: no answer within %.0f s" % (what, first_limit))
    check(got >= share * asked, "%s: fewer than %.0f %% answered" % (what, 100 * share))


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


def value_of(device):
    return tagged_number(obs.call([0, 0] + text(device) + [3]), 0)[0]


def sig_records():
    b = obs.call([0xFF, 0, 1])
    i = 0
    while i < len(b):
        inuse = int.from_bytes(b[i + 4:i + 6], "big")
        name, i = cstr(b, i + 6)
        if name == "qal/devmap:client-sigmap":
            return inuse
    return -1


def enable():
    return int(simboard.control(ctl, "safety out 1")[0].split()[1], 0) >> 6 & 1


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.1)
    return True


# ---- automatic mode: the firewall lets untrusted owners write
simboard.control(ctl, "mode auto")


class Holder:
    """A client that owns an output (1/0, 1/1) or subscribes a signal
    (258/5), then sends a keep-alive every second."""

    def __init__(self, source, what, device, value=None):
        self.c = Client(port, source=source, timeout=2)
        self.what, self.device, self.value = what, device, value
        self.h = handle_of(device)
        deadline = time.monotonic() + 10
        while True:
            if value is None:
                msg = self.c.exchange([0xFF, 3, 5, self.h >> 8, self.h & 0xFF, 0x83])
            else:
                msg = self.c.exchange([1, 0, self.h >> 8, self.h & 0xFF] + text("holder"))
                if not msg[0] & 0x80 and tagged(msg, 1)[0] != -1:
                    msg = self.c.exchange([1, 1, self.h >> 8, self.h & 0xFF] + tagged_int(value))
            if not msg[0] & 0x80:
                break
            expect(time.monotonic() < deadline, "%s: not taken: %s" % (what, msg.hex()))
            time.sleep(0.3)
        if value is not None:
            self.owner = owner_of(device)
            expect(self.owner != "" and value_of(device) == value, "%s: %s not owned: owner %r, value %r" % (what, device, self.owner, value_of(device)))

    def keep_alive(self):
        self.c.seq = (self.c.seq + 1) & 0xFFFF
        self.c.sock.sendto(self.c.seq.to_bytes(2, "big"), self.c.server)

    def still_holds(self):
        """Whether the state is still the client's: an owner writes again
        and is still the owner; a subscriber ends its subscription, which
        must drop one signal record."""
        if self.value is not None:
            self.value ^= 1
            msg = self.c.exchange([1, 1, self.h >> 8, self.h & 0xFF] + tagged_int(self.value))
            return not msg[0] & 0x80 and owner_of(self.device) == self.owner and value_of(self.device) == self.value
        before = sig_records()
        msg = self.c.exchange([0xFF, 3, 5, self.h >> 8, self.h & 0xFF, 0x03])
        return not msg[0] & 0x80 and sig_records() == before - 1


holders = [Holder("127.0.0.40", "untrusted owner", "Own1", 1),
           Holder("127.0.0.41", "untrusted subscriber", "Safety/InPort2"),
           Holder(mc, "main computer's owner", "Own2", 1),
           Holder(mc, "main computer's subscriber", "Safety/InPort3")]
talking = True


def keep_talking():
    while talking:
        time.sleep(1.0)
        for h in holders:
            h.keep_alive()


threading.Thread(target=keep_talking, daemon=True).start()
sigs = sig_records()
print("before the floods: %d signal records, %s and %s owned; enable %d"
      % (sigs, holders[0].device, holders[2].device, enable()))

# ---- clients already in: three untrusted ones and the main computer's
inside = [Poller("127.0.0.%d" % (50 + i), 1.0) for i in range(3)]
mc_old = Poller(mc, 1.0)
for p in inside + [mc_old]:
    p.start()
time.sleep(2)
expect(enable() == 1, "the software enable is not granted with the main computer in")

handle = handle_of("Safety/InPort1")


def flood(first, last, count, rate):
    p = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "forge.py"), str(port),
                          str(first), str(last), str(count), str(rate), str(handle)],
                         stdout=subprocess.PIPE, text=True)
    expect(p.stdout.readline().strip() == "flooding", "flood did not start")
    return p


UNTRUSTED = (2, 31, 1500, 625)
FLOODS = {"untrusted": ("1,500 untrusted senders on 127.0.0.2..31 subscribing once, 625 datagrams a second",
                        [UNTRUSTED], "127.0.0.77"),
          # The trusted addresses' places beyond the records kept for them
          # fill the table before the untrusted senders' share is full.
          "trusted": ("70 ports of the trusted 127.0.0.1 subscribing once, 28 datagrams a second, then the "
                      "1,500 untrusted senders", [(1, 1, 70, 28), UNTRUSTED], "127.0.0.79"),
          "mc": ("70 ports of the main computer's address subscribing once, 28 datagrams a second",
                 [(200, 200, 70, 28)], "127.0.0.78")}
for name in floods:
    what, floods_args, newcomer = FLOODS[name]
    print("flood of %s:" % what)
    for p in inside:
        p.mark()
    if name == "mc":
        # The main computer goes away from its old port and comes back
        # from a new one while its address is flooded.
        mc_old.stop()
    fs = []
    for args in floods_args:
        fs.append(flood(*args))
        time.sleep(max(3.5, 1.2 * args[2] / args[3]))   # every forged port has subscribed
    mcp, new = Poller(mc, 0.1), Poller(newcomer, 0.1)
    mcp.start()
    new.start()
    off = 0
    samples = 0
    end = time.monotonic() + 6
    while time.monotonic() < end:
        time.sleep(0.1)
        if mcp.figures()[0] is not None:
            samples += 1
            off += 1 - enable()
    mcp_fig, new_fig = mcp.figures(), new.figures()
    for f in fs:
        f.kill()
        f.wait()
    new.stop()
    judge("main computer from a new port", mcp_fig, 0.9)
    judge("new client (%s)" % newcomer, new_fig, 0.8)
    for p in inside:
        judge("client in before (%s)" % p.c.sock.getsockname()[0], p.figures(p.base), 0.9, first_limit=2.0)
    print("  software enable off in %d of %d samples while the main computer was in" % (off, samples))
    check(off == 0, "the software enable went off while the main computer was in")
    # The forged clients are forgotten; the main computer stays.
    off = samples = 0
    end = time.monotonic() + 4
    while time.monotonic() < end:
        time.sleep(0.1)
        samples += 1
        off += 1 - enable()
    print("  then, as the forged clients were forgotten: off in %d of %d samples" % (off, samples))
    check(off == 0, "the software enable went off as the forged clients went")
    mcp.stop()
    if name == "mc":
        mc_old = Poller(mc, 1.0)
        mc_old.start()

# ---- the holders kept their state; the forged subscriptions are gone
check(wait_for(lambda: sig_records() == sigs, 10),
      "the forged subscriptions were not all ended: %d signal records, %d before" % (sig_records(), sigs))
for h in holders:
    ok = h.still_holds()
    print("%s (%s): %s" % (h.what, h.device, "kept its state" if ok else "LOST its state"))
    check(ok, "%s lost its state" % h.what)

# ---- the main computer goes: the enable goes with its last client
talking = False
for p in inside + [mc_old]:
    p.stop()
check(wait_for(lambda: enable() == 0, 8), "the software enable stayed on after the main computer went")
expect(not failures, "; ".join(failures))
print("client done")
PY

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_BOARD_CTL="$work/ctl" ZEL_QAL_PORT=$port \
  ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1,$mc ZEL_MC_ADDRESS=$mc
send "cfg load hub.cfg"
poll "zel ld" "Safety/StovSw" || fail "the hub did not come with the first look-up of its name"
run_client "$port" "$work/ctl" "$mc" "${QALHOLDERS_FLOODS:-untrusted,trusted,mc}"
cat "$work/client.out"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: forged clients that hold something do not keep the real ones out"
exit 0
