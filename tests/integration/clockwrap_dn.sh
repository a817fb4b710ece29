#!/bin/sh
# Node 1 (zelapp-nalb, board type 23) run across the wrap of its millisecond
# clock (ZEL_SIM_CLOCK_MS) with two zelapp-mirt boards (nodes 5 and 6, whose
# clocks wrap too) on one simulated DeviceNet bus; node 1 opens a QAL
# connection to each from its console ("qal 0 conn can1 mac<n>"):
#   - requests through the connection to node 5 are answered all along,
#     from 3 s before node 1's wrap W to 3 s after;
#   - node 6 stopped at W-1 s: node 1 sees it offline as soon as node 5,
#     stopped later, is seen offline (the time-out does not stretch or
#     shrink across the wrap);
#   - node 5's clock still follows node 1's ("rtc") after the wrap;
#   - the node watch: node 6 started again after the wrap is back online,
#     and node 1 reloads its parameters once, 15 s after it was back.
# Figures are printed as "figure: ...".
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work clockwrap_dn "$@"
programs both "$@"

cat >"$work/driver.py" <<'PY'
import os, re, sys, threading, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect

mirt, work, nalb = sys.argv[2], sys.argv[3], sys.argv[4]
bus = os.path.join(work, "bus")
slow = os.environ.get("ZEL_IT_RT") == "1" or os.environ.get("ZEL_IT_TSAN") == "1"
LEAD_MS = 28000 if slow else 18000
START = str(2**32 - LEAD_MS)
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("MISMATCH: " + what)


n1 = Node(nalb, work, "n1", 1, 0x100001, bus,
          more={"ZEL_SIM_BOARD_TYPE": "23", "ZEL_SIM_BOARD_CTL": os.path.join(work, "ctl"),
                "ZEL_QAL_PORT": "13390", "ZEL_QAL_MCAST_PORT": "13391", "ZEL_SIM_CLOCK_MS": START})
with open(os.path.join(n1.dir, "param"), "w") as f:
    f.write("ver\n")
n5 = Node(mirt, work, "n5", 5, 0x100005, bus, more={"ZEL_SIM_CLOCK_MS": START})
n6 = Node(mirt, work, "n6", 6, 0x100006, bus, more={"ZEL_SIM_CLOCK_MS": START})
for n in (n1, n5, n6):
    n.wait_shell(120)
expect("BoardInit failure" not in n1.text(), "node 1: bring-up failed: %r" % n1.text()[-600:])


def wrap_of(n):
    """The wrap of node n's clock on the host's monotonic clock."""
    t0 = time.monotonic()
    out = n.command("zel tic 5")
    t1 = time.monotonic()
    m = re.search(r"^(?:\d+>)?(\d+)\s*$", out, re.M)   # a late prompt may come first
    expect(m, "zel tic 5 on %s: %r" % (n.name, out))
    ms = int(m.group(1))
    expect(ms > 2**32 - LEAD_MS, "%s: the clock is already past its wrap: %d" % (n.name, ms))
    return (t0 + t1) / 2 + (2**32 - ms) / 1000.0


W = wrap_of(n1)
print("node 1's wrap in %.1f s; nodes 5 and 6 wrap %.1f s and %.1f s after it"
      % (W - time.monotonic(), wrap_of(n5) - W, wrap_of(n6) - W))
n1.command("log o")
n1.command("log d")


def at(x):
    d = W + x - time.monotonic()
    if d > 0:
        time.sleep(d)


def connect(mac, timeout=40):
    end = time.monotonic() + timeout
    while True:
        out = n1.command("qal 0 conn can1 mac%d" % mac, timeout=60)
        m = re.search(r"id returned : (\d+)", out)
        if "FAILED" not in out and m and int(m.group(1)) > 0:
            return int(m.group(1))
        expect(time.monotonic() < end, "node 1 cannot connect to node %d: %r" % (mac, out))
        time.sleep(1)


def online(mac, timeout=40):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if "server {can1/mac%d} -> online" % mac in n1.command("qal 0 conn", timeout=60):
            return True
        time.sleep(0.5)
    return False


hop5 = connect(5)
connect(6)
for mac in (5, 6):
    expect(online(mac), "node 1: node %d not online: %r" % (mac, n1.command("qal 0 conn")))
print("connected %.1f s before the wrap" % (W - time.monotonic()))
expect(time.monotonic() < W - 3.5, "the nodes took too long to start: %.1f s left before the wrap"
       % (W - time.monotonic()))


def offline_after(since, count, limit=30):
    """Seconds from since until node 1 has logged count "Node offline"
    lines; None when it did not within limit seconds."""
    end = since + limit
    while time.monotonic() < end:
        if n1.text().count("Node offline") >= count:
            return time.monotonic() - since
        time.sleep(0.02)
    return None


# ---- requests through the connection to node 5 across the wrap; node 6
# stopped just before it, started again once node 1 has seen it go.
asked, answered = 0, 0
stopped6 = None
seen6 = []


def watch6():
    global n6
    while stopped6 is None:
        time.sleep(0.01)
    t = offline_after(stopped6, 1)
    if t is not None:
        seen6.append(t)
        n6 = Node(mirt, work, "n6b", 6, 0x100006, bus)


watcher = threading.Thread(target=watch6, daemon=True)
watcher.start()
at(-3)
while time.monotonic() < W + 2:
    if stopped6 is None and time.monotonic() >= W - 0.5:
        n6.stop()
        stopped6 = time.monotonic()
    out = n1.command("qal %d boot" % hop5, timeout=10)
    asked += 1
    answered += "**" not in out
    time.sleep(0.2)
print("figure: requests to node 5 through the connection from W-3 s to W+2 s: %d of %d answered"
      % (answered, asked))
check(asked >= 5 and answered == asked, "requests through the connection unanswered across the wrap")
# The time keeping across the wrap: node 5 follows node 1's clock.
RTC = re.compile(r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.(\d+)\n")


def clock_minus_host(n):
    t0 = time.monotonic()
    out = n.command("rtc")
    t1 = time.monotonic()
    m = RTC.search(out)
    expect(m, "rtc on %s: %r" % (n.name, out))
    y, mo, d, h, mi, sec, ms = (int(x) for x in m.groups())
    return time.mktime((y, mo, d, h, mi, sec, 0, 0, -1)) + ms / 1000.0 - (t0 + t1) / 2


sync5 = "\tSynchronized : true\n" in n5.command("rtc v")
ref = clock_minus_host(n1)
off5 = clock_minus_host(n5) - (ref + clock_minus_host(n1)) / 2
print("figure: rtc at W%+.1f s: node 5 %s, its clock minus node 1's %+.2f s"
      % (time.monotonic() - W, "synchronised" if sync5 else "NOT synchronised", off5))
check(sync5 and abs(off5) < 0.3, "node 5's clock left node 1's across the wrap")
watcher.join(35)
t6 = seen6[0] if seen6 else None
print("figure: node 6 stopped at W%+.2f s: seen offline %s s later (W%s)"
      % (stopped6 - W, "%.2f" % t6 if t6 is not None else "never",
         "%+.2f" % (stopped6 + t6 - W) if t6 is not None else ""))
expect(t6 is not None, "node 1 never saw node 6 go offline")

# ---- the node watch after the wrap: node 6 back, one reload 15 s later.
n6.wait_shell(120)
connect(6)
expect(n1.wait_text("Start updating parameters", 30), "node 1 did not see node 6 come back")
back = time.monotonic()
expect(n1.wait_text("Done re-loading parameters", 30), "no reload: %r" % n1.text()[-1500:])
waited = time.monotonic() - back
print("figure: node 6 back at W%+.1f s: parameters reloaded %.1f s later" % (back - W, waited))
check(13 <= waited <= 18, "reload %.1f s after node 6 was back, not 15 s" % waited)
check(n1.text().count("Start re-loading parameters ..") == 1, "not one reload")

# ---- the same time-out long after the wrap: node 5 stopped.
n5.stop()
stopped5 = time.monotonic()
t5 = offline_after(stopped5, 2)
print("figure: node 5 stopped at W%+.1f s: seen offline %s s later"
      % (stopped5 - W, "%.2f" % t5 if t5 is not None else "never"))
check(t5 is not None, "node 1 never saw node 5 go offline")
if t5 is not None:
    check(abs(t6 - t5) <= 1.5, "offline after %.2f s across the wrap, %.2f s after it" % (t6, t5))
for n in (n1, n6):
    check(n.alive(), "%s ended" % n.name)
for n in (n1, n5, n6):
    n.stop()
expect(not failures, "%d mismatch(es): %s" % (len(failures), "; ".join(failures)))
print("driver done")
PY

PYTHONPATH="$top/tools${PYTHONPATH:+:$PYTHONPATH}" python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" "$nalb" \
  >"$work/driver.log" 2>&1 || { cat "$work/driver.log" >&2; fail "driver"; }
cat "$work/driver.log"
grep -q "^driver done" "$work/driver.log" || fail "driver did not finish"
echo "PASS: node 1's DeviceNet connections and node watch across the wrap of its millisecond clock"
exit 0
