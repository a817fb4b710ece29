#!/bin/sh
# Command 1 (the agent) against the running program, as its clients use it:
# one node (zelapp-mirt on the simulated board, "Digout" bits) and three
# QAL clients over UDP: the owner (127.0.0.2), a client refused ownership
# (127.0.0.3) and another client that never asked (127.0.0.4).
#   owner       the owner takes Digout5 (1/0); the second client is refused
#               ownership. Writes (1/1 with and without time, and 0/1),
#               negotiations (1/2) and notifications (1/3) of the owned
#               output: the owner's are done, the other two clients' are
#               refused and leave the output as it was.
#   blocking    the owner holds Digout5 off with a negotiated blocking flag:
#               a switch-on by 1/1 is refused as 0/1 refuses it, and goes on
#               once the flag is cleared.
#   interlock   the interlocker AgZone owns Digout1 and Digout2: switching
#               both on by 1/1 (with time, without) ends as 0/1 ends: the
#               first goes off, the second is refused (event 3223), never
#               both on.
#   sink        the owner takes the regulator AgFlow; a calibration of it
#               asks the owner to apply each set point (the agent sink
#               telegram on the node's multicast group) and waits for the
#               acknowledgement (1/4): the owner's with the request's id is
#               taken; one with another id, or one from another client, is
#               refused and the calibration step fails.
# Each table prints what it counts ("switched by others", "acks taken from
# others"); the figures of the issue come from these lines.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }
make_work qalagentguard
port=13010
mport=13011

cat >"$work/ag.cfg" <<'CFG'
ZEL:CFG_2.0::
INTERLOCKER:
-name "AgZone" -supervise "Digout1" -supervise "Digout2"
REGULATOR:
-name "AgFlow" -use_output "Anout1" -use_input "Anin1"
CFG_END
CFG
cat >"$work/autoexec.bat" <<'BAT'
log o
cfg load ag.cfg
startqalserver
BAT

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
wait_for "$out" "created 2 item(s)" 5 alive || fail "configuration not loaded"

cat >"$work/client.py" <<'PY'
import socket, struct, sys, time
from qalclient import Client, cstr, expect, join_group, tagged, tagged_int, tagged_number, tagged_real, text

port, mport = int(sys.argv[1]), int(sys.argv[2])
owner = Client(port, source="127.0.0.2", timeout=5)
refused = Client(port, source="127.0.0.3", timeout=5)
other = Client(port, source="127.0.0.4", timeout=5)
NAMES = {owner: "owner", refused: "refused", other: "other"}

def handle(name):
    """The device handle that 258/4 gives."""
    r = owner.call([0xFF, 3, 4] + text(name) + [0x08])
    _, i = cstr(r, 0)
    h = int.from_bytes(r[i:i + 2], "big")
    expect(h >= 32, "no handle for %s" % name)
    return h

def w(v):
    return list(v.to_bytes(2, "big"))

def reply(client, body):
    """(error code or 0, values)."""
    msg = client.exchange(body)
    if msg[0] & 0x80:
        return msg[1], b""
    return 0, msg[1:]

def value(name):
    r = owner.call([0, 0] + text(name) + [3])
    return tagged_number(r, 0)[0]

def status(name):
    r = owner.call([0, 0] + text(name) + [0])
    return int(round(tagged_number(r, 0)[0] * 4096)) & 0xFFFFFFFF

def settle():
    time.sleep(0.15)

# 1/1 forms: with a time word (0: not valid, "now") and without.
def write1(h, v, timed=True):
    return [1, 1] + w(h) + tagged_int(v) + (w(0) if timed else [])

def write0(name, v):
    return [0, 1] + text(name) + [3] + tagged_int(v)

def restore(v):
    """Puts Digout5 back to v as its owner: its named flags off, then v."""
    for bit in range(17, 26):
        reply(owner, [1, 3] + w(d5) + [bit])
    reply(owner, write1(d5, v, False))
    settle()

failures = []
def check(what, got, want):
    ok = got == want
    print("%-62s %-14s %s" % (what, got, "" if ok else "FAIL (want %s)" % (want,)))
    if not ok:
        failures.append(what)

# ------------------------------------------------------------ owner
d5 = handle("Digout5")
code, r = reply(owner, [1, 0] + w(d5) + text("Own"))
check("owner takes Digout5 (1/0)", (code, tagged(r, 0)[0] & 2 if r else None), (0, 2))
code, r = reply(refused, [1, 0] + w(d5) + text("Thief"))
check("second client takes it (1/0): -1", (code, tagged(r, 0)[0] if r else None), (0, -1))

switched = 0
rows = [
    # client, request, output before, refused?, output after when done
    (owner, "1/1 on with time", lambda: write1(d5, 1), 0, False, 1),
    (refused, "1/1 off with time", lambda: write1(d5, 0), 1, True, 0),
    (other, "1/1 off with time", lambda: write1(d5, 0), 1, True, 0),
    (refused, "1/1 off without time", lambda: write1(d5, 0, False), 1, True, 0),
    (other, "0/1 off", lambda: write0("Digout5", 0), 1, True, 0),
    (owner, "1/1 off without time", lambda: write1(d5, 0, False), 1, False, 0),
    (refused, "1/1 on without time", lambda: write1(d5, 1, False), 0, True, 1),
    (other, "1/1 on with time", lambda: write1(d5, 1), 0, True, 1),
    (owner, "0/1 on", lambda: write0("Digout5", 1), 0, False, 1),
    # a stranger's blocking flag would drive it off
    (refused, "1/2 negotiate 'Evil' + 1/3 notify on", None, 1, True, 0),
    (other, "1/2 negotiate 'Evil' + 1/3 notify on", None, 1, True, 0),
]
for client, what, body, before, want_refused, after in rows:
    check("  Digout5 before: %s %s" % (NAMES[client], what), value("Digout5"), before)
    if body is None:
        code, r = reply(client, [1, 2] + w(d5) + text("Evil") + [17])
        if code == 0:
            bit = tagged(r, 0)[0]
            code, _ = reply(client, [1, 3] + w(d5) + [0x80 | (bit & 0x7F)])
    else:
        code, _ = reply(client, body())
    settle()
    now = value("Digout5")
    if client is not owner and now != before:
        switched += 1
    check("%s %s: refused, Digout5" % (NAMES[client], what), (code != 0, now),
          (want_refused, before if want_refused else after))
    if now != before and want_refused:
        restore(before)
print("FIGURE owner: switched by others %d of %d" % (switched, sum(1 for r in rows if r[0] is not owner)))

# ------------------------------------------------------------ blocking flag
code, r = reply(owner, [1, 2] + w(d5) + text("Hold") + [17])
bit = tagged(r, 0)[0] if code == 0 else 0
check("owner negotiates 'Hold' (1/2): a bit of 17..25", (code, 17 <= bit <= 25), (0, True))
code, _ = reply(owner, [1, 3] + w(d5) + [0x80 | bit])
settle()
check("owner notifies it on (1/3): Digout5 blocked and off", (code, status("Digout5") >> bit & 1, value("Digout5")), (0, 1, 0))
blocked_on = 0
for what, body in (("0/1 on", write0("Digout5", 1)), ("1/1 on with time", write1(d5, 1)),
                   ("1/1 on without time", write1(d5, 1, False))):
    code, _ = reply(owner, body)
    settle()
    now = value("Digout5")
    blocked_on += now != 0
    check("blocked: owner %s: error code, Digout5" % what, (code, now), (1, 0))
    if now != 0:
        reply(owner, write1(d5, 0, False))
        settle()
print("FIGURE blocking: switched on while held off %d of 3" % blocked_on)
code, _ = reply(owner, [1, 3] + w(d5) + [bit])
code, _ = reply(owner, write1(d5, 1))
settle()
check("flag cleared: owner 1/1 on", (code, value("Digout5")), (0, 1))

# ------------------------------------------------------------ interlocker
d1, d2 = handle("Digout1"), handle("Digout2")
both_on = 0
paths = [
    ("0/1", lambda n, v: write0("Digout%d" % n, v)),
    ("1/1 with time", lambda n, v: write1(d1 if n == 1 else d2, v)),
    ("1/1 without time", lambda n, v: write1(d1 if n == 1 else d2, v, False)),
]
outcomes = {}
for name, body in paths:
    for n in (1, 2):
        reply(owner, write0("Digout%d" % n, 0))
    settle()
    c1, _ = reply(other, body(1, 1))
    settle()
    c2, _ = reply(other, body(2, 1))
    settle()
    got = (c1, c2, value("Digout1"), value("Digout2"))
    both_on += got[2] == 1 and got[3] == 1
    outcomes[name] = got
    check("interlock %s: Digout1 on, then Digout2 on: codes, values" % name, got, (0, 1, 0, 0))
check("interlock: 1/1 ends as 0/1 ends", len(set(outcomes.values())), 1)
print("FIGURE interlock: both members on %d of %d" % (both_on, len(paths)))
for n in (1, 2):
    reply(owner, write0("Digout%d" % n, 0))

# ------------------------------------------------------------ sink acknowledgement
group = join_group(mport, 0.2)
flow = handle("AgFlow")
code, r = reply(owner, [1, 0] + w(flow) + text("Cal"))
check("owner takes AgFlow (1/0)", code, 0)
methods = owner.call([0xFF, 7, 0])   # per calibrator "us"
cid = None
i = 0
while i < len(methods):
    v = int.from_bytes(methods[i:i + 4], "big")
    desc, i = cstr(methods, i + 4)
    if desc == "Feed-forward curve Calibration":
        cid = v
expect(cid is not None, "no feed-forward calibration: %r" % methods)

def u32(v):
    return list(v.to_bytes(4, "big"))

def sink_request(deadline):
    """(kind, id, value, handle) of the next agent sink telegram."""
    while time.time() < deadline:
        try:
            data, peer = group.recvfrom(4096)
        except socket.timeout:
            continue
        m = data[:-2]
        if peer[1] != port or len(m) < 3 or m[0] != 6 or m[1] != 1:
            continue
        kind = m[2]
        rid, j = tagged(m, 3)
        val, j = tagged_number(m, j)
        return kind, rid, val, int.from_bytes(m[j + 2:j + 4], "big")
    return None

def report():
    return owner.call([0xFF, 7, 5] + u32(cid) + text("AgFlow"))

taken_from_others = 0
cases = [
    ("owner, the request's id", owner, 0, False),
    ("owner, another id", owner, 1, True),
    ("other client, the request's id", other, 0, True),
    ("refused client, the request's id", refused, 0, True),
]
for what, acker, shift, want_fail in cases:
    while sink_request(time.time() + 0.3):
        pass
    # min range 1, max range 9, cal time 5 s, rel limit 2 %, abs limit 0.2;
    # the previous run may still be ending.
    start = [0xFF, 7, 3] + u32(cid) + text("AgFlow") + sum((tagged_real(x) for x in (1, 9, 5, 2, 0.2)), [])
    end = time.time() + 5
    while reply(owner, start)[0] != 0:
        expect(time.time() < end, "%s: calibration does not start" % what)
        time.sleep(0.2)
    req = sink_request(time.time() + 3)
    expect(req is not None, "%s: no sink request" % what)
    kind, rid, val, h = req
    check("sink %s: request kind 0 for AgFlow" % what, (kind, h), (0, flow))
    code, _ = reply(acker, [1, 4] + tagged_int(rid + shift) + tagged_int(1))
    time.sleep(1.0)
    failed = b"error running setpoints" in report()
    if acker is not owner and not failed:
        taken_from_others += 1
    check("sink %s: ack refused, step failed" % what, (code != 0, failed), (want_fail, want_fail))
    reply(owner, [0xFF, 7, 4] + text("AgFlow"))
print("FIGURE sink: acks taken from others %d of 2" % taken_from_others)

expect(not failures, "%d checks failed: %s" % (len(failures), failures))
print("client done")
PY
run_client "$port" "$mport"
cat "$work/client.out"

# The refusals of the interlocker and of the owner record are the domain's
# own events.
mark=$(lines)
send "zel elog"
wait_since "$mark" "code=3223, arg1=Digout2" 5 || { since "$mark" >&2; fail "no interlock event 3223"; }
echo "agent guard test done"
