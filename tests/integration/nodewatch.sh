#!/bin/sh
# Node watch and parameter reload in the running zelapp-nalb (node 1, board
# type 23) with two zelapp-mirt boards (nodes 5 and 6) on one simulated
# DeviceNet bus. Node 1 opens a QAL connection to each from its console
# ("qal 0 conn can1 mac<n>"), as the main computer's software has it do.
# - node 6 killed and started again: node 1 sees it offline and back
#   online, waits 15 s, finds both nodes' start-up complete and successful
#   and runs "!call param check" once (its "param" file, which writes a
#   file the script reads), with event 3271;
# - node 5 started again on a board whose bring-up fails: event 3270, the
#   line "Node(s) startup unsuccessful ; skipping param re-load!" and no
#   reload.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

dn_work nodewatch "$@"
programs both "$@"

cat >"$work/driver.py" <<'PY'
import os, sys, time
sys.path.insert(0, sys.argv[1])
from dnnode import Node, expect

mirt, work, nalb = sys.argv[2], sys.argv[3], sys.argv[4]
bus = os.path.join(work, "bus")
slow = 3 if os.environ.get("ZEL_IT_RT") == "1" or os.environ.get("ZEL_IT_TSAN") == "1" else 1

n1 = Node(nalb, work, "n1", 1, 0x100001, bus,
          more={"ZEL_SIM_BOARD_TYPE": "23", "ZEL_SIM_BOARD_CTL": os.path.join(work, "ctl"),
                "ZEL_QAL_PORT": "13290", "ZEL_QAL_MCAST_PORT": "13291"})
# The parameter file: its nested call opens a file for its output (which
# the quiet reload discards), so the file tells that the reload ran.
with open(os.path.join(n1.dir, "param"), "w") as f:
    f.write("call stamp check reloaded.txt\n")
with open(os.path.join(n1.dir, "stamp"), "w") as f:
    f.write("ver\n")
reloaded = os.path.join(n1.dir, "reloaded.txt")
n1.wait_shell(90)
expect("BoardInit failure" not in n1.text(), "node 1: bring-up failed: %r" % n1.text()[-600:])

def mirt_node(name, mac, more=None):
    n = Node(mirt, work, name, mac, 0x100000 + mac, bus, more=more)
    n.wait_shell(120)
    return n

n5 = mirt_node("n5", 5)
n6 = mirt_node("n6", 6)
n1.command("log o")
n1.command("log d")

def connect(mac, timeout=60):
    end = time.monotonic() + timeout * slow
    while True:
        out = n1.command("qal 0 conn can1 mac%d" % mac, timeout=60)
        if "FAILED" not in out and "id returned" in out:
            return out
        expect(time.monotonic() < end, "node 1 cannot connect to node %d: %r" % (mac, out))
        time.sleep(2)

def online(mac, timeout=60):
    end = time.monotonic() + timeout * slow
    while time.monotonic() < end:
        out = n1.command("qal 0 conn", timeout=60)
        if "server {can1/mac%d} -> online" % mac in out:
            return True
        time.sleep(1)
    return False

for mac in (5, 6):
    connect(mac)
    expect(online(mac), "node 1: node %d not online: %r" % (mac, n1.command("qal 0 conn")))
print("node 1 reaches nodes 5 and 6")
n1.drop_events()

def count(text):
    return n1.text().count(text)

def wait_count(text, n, timeout):
    end = time.monotonic() + timeout * slow
    while count(text) < n:
        if time.monotonic() > end or not n1.alive():
            return False
        time.sleep(0.2)
    return True

# ---- node 6 restarts: one reload once every node has started up.
n6.stop()
expect(n1.wait_text("Node offline", 60 * slow), "node 1 did not see node 6 go offline")
expect(count("Start updating parameters") == 0, "reload armed while node 6 is away")
n6 = mirt_node("n6b", 6)
connect(6)
expect(n1.wait_text("Start updating parameters", 60 * slow), "node 1 did not see node 6 come back")
t0 = time.monotonic()
expect(n1.wait_text("Done re-loading parameters", 60 * slow), "no reload: %r" % n1.text()[-1500:])
waited = time.monotonic() - t0
expect(waited > 12, "reload after %.1f s, not after 15 s" % waited)
expect("Check found 2 node(s) ready" in n1.text(), "nodes not counted: %r" % n1.text()[-1500:])
expect("Done re-loading parameters failed!" not in n1.text(), "reload failed")
expect(os.path.exists(reloaded), "the parameter file did not run")
expect(n1.wait_event("code=3271", 10), "no event 3271")
print("node 6 offline and back: parameters reloaded once, %.1f s after it was back" % waited)

# ---- node 5 comes back on a board whose bring-up fails: no reload.
os.remove(reloaded)
n5.stop()
expect(wait_count("Node offline", 2, 60), "node 1 did not see node 5 go offline")
n5 = mirt_node("n5b", 5, {"ZEL_SIM_BOARD_TYPE": "22", "ZEL_SIM_FAULT": "fpga"})
expect("BoardInit failure" in n5.text(), "node 5 did start up: %r" % n5.text()[-600:])
connect(5)
expect(wait_count("Start updating parameters", 2, 60), "node 1 did not see node 5 come back")
expect(n1.wait_text("Node(s) startup unsuccessful ; skipping param re-load!", 60 * slow),
       "no refusal: %r" % n1.text()[-1500:])
expect(n1.wait_event("code=3270", 10), "no event 3270")
print("node 5 back with a failed start-up: event 3270, no reload")

# Nothing more runs: no second reload, neither now nor 20 s later.
time.sleep(20)
expect(count("Start re-loading parameters ..") == 1, "reloaded %d times" % count("Start re-loading parameters .."))
expect(not os.path.exists(reloaded), "parameter file ran again")
for n in (n1, n5, n6):
    expect(n.alive(), "%s ended" % n.name)
for n in (n1, n5, n6):
    n.stop()
print("driver done")
PY

python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" "$nalb" >"$work/driver.log" 2>&1 ||
  { cat "$work/driver.log" >&2; fail "driver"; }
cat "$work/driver.log"
grep -q "^driver done" "$work/driver.log" || fail "driver did not finish"
echo "PASS: node 1 reloads the parameters once a restarted node is back, not after a failed start-up"
exit 0
