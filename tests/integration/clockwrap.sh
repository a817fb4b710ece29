#!/bin/sh
# The demo node run across the wrap of its 32-bit millisecond clock (and the
# microsecond clock, which wraps at the same instant): ZEL_SIM_CLOCK_MS
# starts the clock some seconds before 2^32, "zel tic 5" tells where it
# stands, and around the wrap W
#   - the regulator task misses no more cycles in the 8 s across the wrap
#     than the 5 s before it let expect, and its worst loop stays short
#     ("zel task");
#   - a timed write armed at W-2 s with a delay of 4 s lands once, 4 s after
#     it was given; on another device one due before the wrap lands in time
#     and one armed for 60 s does not land early;
#   - a QAL client that talks every 0.1 s is answered all along, the node's
#     counter for it going on without a restart (never dropped); one that
#     sends only keep-alives, one a second, is still known after the wrap; a
#     client silent from W-1 s gets keep-alives every 0.5 s and is forgotten
#     after 3 s (no keep-alive later, its next request starts a new record);
#   - telnet: the pauses after two wrong passwords (1 s, then 2 s across the
#     wrap) and the login time-out (3 s across the wrap), then a login;
#   - the node's CPU use stays as it was before the wrap (no thread spins);
#   - "rtc" shows the same time against the host's clock before and after.
# Figures are printed as "figure: ...".
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work clockwrap "$@"

cat >"$work/driver.py" <<'PY'
import os, re, socket, sys, threading, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect
from qalclient import Client, tagged_number, text, tagged_real

mirt, work = sys.argv[2], sys.argv[3]
top = os.path.abspath(os.path.join(sys.argv[1], "..", ".."))
slow = os.environ.get("ZEL_IT_RT") == "1" or os.environ.get("ZEL_IT_TSAN") == "1"
LEAD_MS = 30000 if slow else 14000
QAL_PORT = 47000 + os.getpid() % 1000
TELNET_PORT = 30000 + os.getpid() % 10000
# Password "zeltest".
HASH = "pbkdf2-sha256:1000:7a656c73616c7431:149ee69d0ad2a96090597539b683037e0b4096205474c1eb6633eaf642761857"
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("MISMATCH: " + what)


node = Node(mirt, work, "n", 63, 0x100063, os.path.join(work, "bus"), data=os.path.join(top, "demo"),
            more={"ZEL_SIM_CLOCK_MS": str(2**32 - LEAD_MS), "ZEL_QAL_PORT": str(QAL_PORT),
                  "ZEL_QAL_MCAST_PORT": str(QAL_PORT + 1), "ZEL_QAL_BIND": "127.0.0.1",
                  "ZEL_TELNET_PORT": str(TELNET_PORT), "ZEL_TELNET_PASSWORD_HASH": HASH,
                  "ZEL_TELNET_LOGIN_TIMEOUT": "3"})
node.wait_shell(90)
expect("created 8 item(s)" in node.text(), "demo configuration not loaded: %r" % node.text()[-800:])

# Where the node's clock stands: the wrap on the host's monotonic clock.
t0 = time.monotonic()
out = node.command("zel tic 5")
t1 = time.monotonic()
# The shell's prompt may come only after the line was written, right before
# the answer.
m = re.search(r"^(?:\d+>)?(\d+)\s*$", out, re.M)
expect(m, "zel tic 5: %r" % out)
ms = int(m.group(1))
expect(ms > 2**32 - LEAD_MS, "the clock did not start where ZEL_SIM_CLOCK_MS says: %d" % ms)
W = (t0 + t1) / 2 + (2**32 - ms) / 1000.0
print("the clock reads %d, %.1f s before its wrap" % (ms, W - t1))
expect(W - t1 > 9, "the node took too long to start: %.1f s left before the wrap" % (W - t1))


def at(x):
    """Sleeps until x seconds after the wrap (x < 0: before)."""
    d = W + x - time.monotonic()
    if d > 0:
        time.sleep(d)


def cpu_seconds():
    """CPU time the node has used so far (user and system)."""
    with open("/proc/%d/stat" % node.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def task_stats():
    out = node.command("zel task")
    sect = out.split("Zel Regulator:")[1] if "Zel Regulator:" in out else ""
    lost = re.search(r"loops missed\s*:\s*(-?\d+)", sect)
    worst = re.search(r"worst loop time\s*:\s*([\d.]+)", sect)
    expect(lost and worst, "zel task: %r" % out)
    return int(lost.group(1)), float(worst.group(1))


# ---- QAL: a client that talks all along, one that falls silent.
def sig3(dev):
    return [0, 0] + text(dev) + [3]


talk = {"replies": [], "atom": [], "missed": 0, "counters": [], "err": None}


def talker():
    c = Client(QAL_PORT, timeout=1)
    try:
        while time.monotonic() < W + 7:
            for dev, into in (("FlowTarget", "replies"), ("Atom2", "atom")):
                try:
                    c.txid = (c.txid + 1) & 0x1F
                    c.send(c.txid, sig3(dev))
                    end = time.monotonic() + 1
                    while True:
                        c.sock.settimeout(max(0.01, end - time.monotonic()))
                        data, _ = c.sock.recvfrom(4096)
                        msg, ctr = data[:-2], int.from_bytes(data[-2:], "big")
                        talk["counters"].append(ctr)
                        if msg and msg[0] & 0x1F == c.txid:
                            break
                    talk[into].append((time.monotonic() - W, tagged_number(msg[1:], 0)[0]))
                except socket.timeout:
                    talk["missed"] += 1
            time.sleep(0.1)
    except Exception as e:   # reported by the main thread
        talk["err"] = repr(e)


silent = {"keepalives": [], "first": None, "last": None, "again": None}


def silent_client():
    c = Client(QAL_PORT, timeout=2)
    at(-1)
    c.txid = 1
    c.send(1, sig3("FlowTarget"))
    sent = time.monotonic()
    end = W + 6
    while time.monotonic() < end:
        c.sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, _ = c.sock.recvfrom(4096)
        except socket.timeout:
            break
        ctr = int.from_bytes(data[-2:], "big")
        silent["last"] = ctr
        if len(data) == 2:
            silent["keepalives"].append(time.monotonic() - sent)
        elif silent["first"] is None:
            silent["first"] = ctr
    # Its next request, long after it was forgotten.
    c.txid = 2
    c.send(2, sig3("FlowTarget"))
    c.sock.settimeout(2)
    try:
        while True:
            data, _ = c.sock.recvfrom(4096)
            if len(data) > 2:
                silent["again"] = int.from_bytes(data[-2:], "big")
                break
    except socket.timeout:
        pass


keep = {"first": None, "last": None, "keepalives": 0}


def keeping_client():
    """Asks once at W-4 s, then sends only keep-alives, one a second, and
    asks again at W+5 s: the node still knows it."""
    c = Client(QAL_PORT, timeout=2)
    at(-4)

    def ask(txid):
        c.txid = txid
        c.send(txid, sig3("FlowTarget"))
        end = time.monotonic() + 2
        while time.monotonic() < end:
            c.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                data, _ = c.sock.recvfrom(4096)
            except socket.timeout:
                break
            if len(data) > 2 and data[0] & 0x1F == txid:
                return int.from_bytes(data[-2:], "big")
        return None

    keep["first"] = ask(1)
    c.sock.setblocking(False)
    while time.monotonic() < W + 5:
        c.seq = (c.seq + 1) & 0xFFFF
        c.sock.sendto(c.seq.to_bytes(2, "big"), c.server)
        time.sleep(1)
        try:
            while True:
                if len(c.sock.recv(4096)) == 2:
                    keep["keepalives"] += 1
        except BlockingIOError:
            pass
    c.sock.setblocking(True)
    keep["last"] = ask(2)


# ---- telnet: two wrong passwords and a login; a client that stays silent.
def telnet_open():
    s = socket.create_connection(("127.0.0.1", TELNET_PORT), timeout=10)
    s.settimeout(0.05)
    return s


def read_until(s, buf, want, limit):
    """Reads into buf (a bytearray) until it holds want after its present
    end; the time that took, or None."""
    start = time.monotonic()
    mark = len(buf)
    while time.monotonic() - start < limit:
        if buf.find(want, mark) >= 0:
            return time.monotonic() - start
        try:
            d = s.recv(4096)
            if not d:
                break
            buf += d
        except socket.timeout:
            pass
    return time.monotonic() - start if buf.find(want, mark) >= 0 else None


tel = {"pauses": [], "login": False, "timeout": None, "closed": False}


def telnet_login():
    at(-3.5)
    s = telnet_open()
    buf = bytearray()
    if read_until(s, buf, b"Password: ", 10) is None:
        return
    at(-2.6)
    for word in (b"wrong1\n", b"wrong2\n"):
        s.sendall(word)
        p = read_until(s, buf, b"Password: ", 10)
        tel["pauses"].append((time.monotonic() - W, p))
        if p is None:
            return
    s.sendall(b"zeltest\n")
    tel["login"] = read_until(s, buf, b"63>", 10) is not None
    s.close()


def telnet_silent():
    at(-2.0)
    s = telnet_open()
    buf = bytearray()
    if read_until(s, buf, b"Password: ", 10) is None:
        return
    asked = time.monotonic()
    took = read_until(s, buf, b"Login timed out", 10)
    tel["timeout"] = (asked - W, took)
    try:
        s.settimeout(2)
        tel["closed"] = s.recv(100) == b""
    except OSError:
        tel["closed"] = True
    s.close()


def rtc_skew():
    out = node.command("rtc")
    host = time.time()
    m = re.search(r"(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d):(\d\d)", out)
    expect(m, "rtc: %r" % out)
    shown = time.mktime(tuple(int(x) for x in m.groups()) + (0, 0, -1))
    return shown - host


threads = [threading.Thread(target=f, daemon=True) for f in (talker, silent_client, keeping_client, telnet_login,
                                                               telnet_silent)]
at(-8.5)
node.command("zel task clear")
cpu0 = cpu_seconds()
for t in threads:
    t.start()
skew_before = rtc_skew()
at(-3.5)
lost1, worst1 = task_stats()
node.command("zel task clear")
cpu1 = cpu_seconds()
at(-2.0)
armed = time.monotonic()
node.command("zel FlowTarget ws SetPoint 7 4000")
armed_atom = time.monotonic()
node.command("zel Atom2 ws SetPoint 4 1500")
node.command("zel Atom2 ws SetPoint 6 60000")
at(3.0)
# The landed value is overwritten at once: a second landing would show.
node.command("zel FlowTarget ws SetPoint 3 0")
at(4.5)
lost2, worst2 = task_stats()
cpu2 = cpu_seconds()
skew_after = rtc_skew()
for t in threads:
    t.join(15)
atom = node.command("zel Atom2 ws")
expect(node.alive(), "the node ended")

# ---- figures and checks
print("figure: regulator loops missed: %d in the 5 s before the wrap, %d in the 8 s across it; "
      "worst loop %.3f ms before, %.3f ms across" % (lost1, lost2, worst1, worst2))
# Loops missed on a busy host come and go; a fault at the wrap misses many.
check(lost2 <= 2 * lost1 * 8 / 5 + 5, "the regulator missed %d loops across the wrap, %d before" % (lost2, lost1))
check(worst2 < max(50.0, 10 * worst1), "worst loop across the wrap %.3f ms" % worst2)

# A thread spinning on a time it takes for past or far ahead shows here.
busy1, busy2 = (cpu1 - cpu0) / 5, (cpu2 - cpu1) / 8
print("figure: the node's CPU use: %.1f %% of a CPU in the 5 s before the wrap, %.1f %% in the 8 s across it"
      % (busy1 * 100, busy2 * 100))
check(busy2 <= 2 * busy1 + 0.1 and busy2 < (0.9 if slow else 0.5), "the node used %.0f %% of a CPU across the wrap, %.0f %% before"
      % (busy2 * 100, busy1 * 100))

expect(talk["err"] is None, "QAL client: %s" % talk["err"])
r = talk["replies"]
seven = [t for t, v in r if abs(v - 7) < 1e-6]
landed = seven[0] if seven else None
print("figure: timed write given at W%+.2f s with 4 s: landed at W%s (%s s after it was given)"
      % (armed - W, "%+.2f" % landed if landed is not None else " never",
         "%.2f" % (landed - (armed - W)) if landed is not None else "-"))
check(landed is not None, "the timed write armed before the wrap never landed")
if landed is not None:
    check(3.8 <= landed - (armed - W) <= 4.6, "the timed write landed %.2f s after it was given" % (landed - (armed - W)))
    after = [v for t, v in r if t > landed]
    # 7 until the direct write of 3 at W+3, then 3 to the end.
    back = [i for i in range(1, len(after)) if abs(after[i] - 7) < 1e-6 and abs(after[i - 1] - 3) < 1e-6]
    check(not back, "the timed write landed twice")
    check(after and abs(after[-1] - 3) < 1e-6, "FlowTarget ends at %r, not 3" % (after[-1:] or None))
fours = [t for t, v in talk["atom"] if abs(v - 4) < 1e-6]
print("figure: timed write given at W%+.2f s with 1.5 s (before the wrap): landed at W%s; "
      "one with 60 s: %s" % (armed_atom - W, "%+.2f" % fours[0] if fours else " never",
                              "landed early" if any(abs(v - 6) < 1e-6 for _, v in talk["atom"]) else "not landed"))
check(fours and 1.3 <= fours[0] - (armed_atom - W) <= 2.1,
      "the timed write due before the wrap landed at %r" % (fours[:1] or None))
check(not any(abs(v - 6) < 1e-6 for _, v in talk["atom"]), "the write due 60 s later landed early")
check("6.00" not in atom.split("SetPoint")[1][:40] if "SetPoint" in atom else False,
      "the write due 60 s later landed early: %r" % atom)

ctr = talk["counters"]
gaps = [b - a for a, b in zip(ctr, ctr[1:]) if (b - a) & 0xFFFF != 1]
print("figure: talking QAL client: %d replies from W%+.1f to W%+.1f, %d unanswered, counter %d..%d, %d breaks"
      % (len(r), r[0][0] if r else 0, r[-1][0] if r else 0, talk["missed"], ctr[0] if ctr else -1,
         ctr[-1] if ctr else -1, len(gaps)))
check(len(r) > 40 and talk["missed"] == 0, "the talking client was not answered all along")
check(not gaps, "the node's counter for the talking client broke (dropped and new): %r" % gaps[:5])

ka = silent["keepalives"]
print("figure: silent QAL client (silent from W-1 s): keep-alives at %s s; first reply counter %s, last %s, "
      "after: %s" % (["%.1f" % k for k in ka], silent["first"], silent["last"], silent["again"]))
check(4 <= len(ka) <= 7, "the silent client got %d keep-alives" % len(ka))
check(ka and 2.0 <= ka[-1] <= 3.6, "the last keep-alive to the silent client came at %r s" % (ka[-1:] or None))
# Forgotten, its next request starts a new record, whose count starts
# again at 1 (2 when the keep-alive pass that greets a new client came
# between the request and its reply); a record kept would go on from the
# last counter it sent.
check(silent["again"] is not None and silent["last"] is not None and silent["again"] <= 2 < silent["last"],
      "the silent client was not forgotten: counter %r after, %r last before" % (silent["again"], silent["last"]))

print("figure: QAL client sending keep-alives only from W-4 s to W+5 s: reply counter %s first, %s after; "
      "%d keep-alives from the node" % (keep["first"], keep["last"], keep["keepalives"]))
check(keep["first"] is not None and keep["last"] is not None and keep["last"] > keep["first"],
      "the client that sent keep-alives was forgotten (counter %r, then %r)" % (keep["first"], keep["last"]))

print("figure: telnet pauses after wrong passwords: %s; login %s"
      % (", ".join("at W%+.1f: %s s" % (t, "%.2f" % p if p is not None else "none") for t, p in tel["pauses"]),
         "done" if tel["login"] else "failed"))
check(len(tel["pauses"]) == 2 and all(p is not None for _, p in tel["pauses"]), "telnet prompts missing")
if len(tel["pauses"]) == 2 and all(p is not None for _, p in tel["pauses"]):
    check(0.8 <= tel["pauses"][0][1] <= 1.8 and 1.8 <= tel["pauses"][1][1] <= 2.8,
          "telnet pauses %r, not 1 s and 2 s" % tel["pauses"])
check(tel["login"], "no login after the wrap")
to = tel["timeout"]
print("figure: telnet login time-out: asked at W%s, timed out after %s s, closed: %s"
      % ("%+.1f" % to[0] if to else "?", "%.2f" % to[1] if to and to[1] is not None else "never", tel["closed"]))
check(to is not None and to[1] is not None and 2.5 <= to[1] <= 3.8, "telnet login time-out %r" % (to,))
check(tel["closed"], "the timed-out telnet connection stayed open")

print("figure: rtc against the host's clock: %+.2f s before, %+.2f s after the wrap" % (skew_before, skew_after))
check(abs(skew_after - skew_before) <= 1.5, "rtc moved by %.2f s across the wrap" % (skew_after - skew_before))

node.stop()
expect(not failures, "%d mismatch(es): %s" % (len(failures), "; ".join(failures)))
print("driver done")
PY

PYTHONPATH="$top/tools${PYTHONPATH:+:$PYTHONPATH}" python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" \
  >"$work/driver.log" 2>&1 || { cat "$work/driver.log" >&2; fail "driver"; }
cat "$work/driver.log"
grep -q "^driver done" "$work/driver.log" || fail "driver did not finish"
echo "PASS: the node across the wrap of its millisecond clock"
exit 0
