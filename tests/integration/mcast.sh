#!/bin/sh
# The data and event multicasts of the running program, as the main
# computer receives them: the demo node (a copy of demo/: Flow1 regulates
# loop 1 through Anout1 and Anin1, AtomLimit supervises loop 2) starts its
# QAL server; a client on loopback, joined to the node's multicast group
# 233.253.77.88:12277, subscribes Anin1's value with 258/5 and
#   - gets its present value at once (a kind-0 telegram with the signal's
#     handle, time word and value);
#   - while Flow1 brings loop 1 to a new set point, gets one value of it
#     per regulator cycle, each cycle's telegram holding it once;
#   - once the value stands still, and for Anin2 that never changes after
#     its first value, gets nothing further;
#   - after unsubscribing, gets nothing when the value moves again;
#   - a signal number of 32 or more is refused ("invalid signal (devmap)" in
#     the node's log multicast);
# and gets kind-3 event telegrams: two parameter changes of AtomLimit and
# the creation of Digout7 within 200 ms arrive batched in one telegram.
# Only datagrams from the node's own server port are counted, so other
# nodes on the same group do not disturb the test.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work mcast
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
port=12588

cat >"$work/client.py" <<'PY'
# A QAL client over UDP, listening on the node's multicast group on
# loopback.
import socket, struct, sys, time
from qalclient import Client, cstr, expect, join_group, text

client = Client(int(sys.argv[1]))
server = client.server
group = join_group(12277, 0.05)

def call(body, error=False):
    """The reply's values (with error: the error reply's values, which it
    must be)."""
    return client.refused(body) if error else client.call(body)

def real(b, i):
    """A tagged number at b[i] (integer, single or double form)."""
    tag = b[i] >> 4
    if tag == 6:
        return struct.unpack(">d", b[i + 1:i + 9])[0], i + 9
    if tag == 5:
        return struct.unpack(">f", b[i + 1:i + 5])[0], i + 5
    if tag == 4:
        return int.from_bytes(b[i + 1:i + 5], "big", signed=True), i + 5
    expect(tag < 4, "no number at %d in %s" % (i, b.hex()))
    raw = int.from_bytes(b[i:i + tag + 1], "big") & ((1 << (8 * tag + 4)) - 1)
    return raw - (1 << (8 * tag + 3)), i + tag + 1

def telegrams(seconds):
    """(arrival, message) of the node's multicasts for some seconds."""
    out = []
    end = time.time() + seconds
    while time.time() < end:
        try:
            data, peer = group.recvfrom(4096)
        except socket.timeout:
            continue
        if peer[1] == server[1] and len(data) > 2:
            out.append((time.time(), data[:-2]))
    return out

def values(msgs):
    """Kind-0 entries per telegram: [(handle, time, value), ...]."""
    per = []
    for _, m in msgs:
        if m[0] != 0:
            continue
        i, entries = 1, []
        while i < len(m):
            handle, stamp = int.from_bytes(m[i:i + 2], "big"), int.from_bytes(m[i + 2:i + 4], "big")
            v, i = real(m, i + 4)
            entries.append((handle, stamp, v))
        per.append(entries)
    return per

def handle_of(name):
    found = call([0xFF, 3, 4] + text(name) + [0x08])
    h = int.from_bytes(found[found.index(0) + 1:found.index(0) + 3], "big")
    expect(h not in (0, 65535), "258/4 gave no handle for %s" % name)
    return h

def subscribe(h, sig, on):
    return call([0xFF, 3, 5] + list(h.to_bytes(2, "big")) + [(0x80 if on else 0) | sig])

def of(per, h):
    return [e for entries in per for e in entries if e[0] == h]

anin1 = handle_of("Anin1") | 3
anin2 = handle_of("Anin2") | 3
# The error reply carries the code (5: a text of the handler's own); the
# text is in the node's log record, which the log multicast carries.
err = call([0xFF, 3, 5] + list((anin1 & ~31).to_bytes(2, "big")) + [0x80 | 40], error=True)
expect(err == b"\x05", "signal 40 not refused: %r" % err)
logs = [m for _, m in telegrams(1.0) if m[0] == 2]
expect(any(b"invalid signal (devmap)" in m for m in logs), "no log record of the refusal")

# The present values at once, then nothing while they stand still.
expect(subscribe(anin1, 3, True) == b"", "subscribe Anin1")
expect(subscribe(anin2, 3, True) == b"", "subscribe Anin2")
first = of(values(telegrams(1.0)), anin1)
expect(len(first) == 1, "present value of Anin1: %s" % first)
expect(abs(first[0][2] - 4.0) < 1e-6, "Anin1 is not at 4 V: %s" % first)

# A new set point: Flow1 moves loop 1 over many regulator cycles.
out = call([0xFF, 2, 3] + text("zel FlowTarget ws SetPoint 8 0"))
expect(b"SetPoint" in out, "set point not written: %r" % out)
per = values(telegrams(1.0))
moving = of(per, anin1)
expect(len(moving) >= 20, "fewer than 20 values while loop 1 moves: %d" % len(moving))
for entries in per:
    expect(len([e for e in entries if e[0] == anin1]) <= 1, "Anin1 twice in one cycle's telegram")
expect(all(a[2] <= b[2] for a, b in zip(moving, moving[1:])), "values do not rise towards 8 V")
expect(moving[-1][2] > 7.9, "Anin1 did not reach 8 V: %s" % moving[-1:])
expect(of(per, anin2) == [], "Anin2 sent although it did not change")

# Standing still: a quiet second comes, then nothing more.
quiet = False
for _ in range(20):
    if of(values(telegrams(1.0)), anin1) == []:
        quiet = True
        break
expect(quiet, "Anin1 never stands still")
expect(of(values(telegrams(1.0)), anin1) == [], "values sent while Anin1 stands still")

# Unsubscribed: nothing when it moves again.
expect(subscribe(anin1, 3, False) == b"", "unsubscribe Anin1")
call([0xFF, 2, 3] + text("zel FlowTarget ws SetPoint 3 0"))
expect(of(values(telegrams(1.0)), anin1) == [], "values sent after unsubscribing")

# Events: two parameter changes and a creation within 200 ms, one telegram.
telegrams(0.3)
expect(call([0, 4] + text("AtomLimit") + text("MaxVal") + [0x0F]) == b"", "write MaxVal")
expect(call([0, 4] + text("AtomLimit") + text("HighWarn") + [0x0E]) == b"", "write HighWarn")
handle_of("Digout7")
events = [(t, m) for t, m in telegrams(1.5) if m[0] == 3]
expect(len(events) == 1, "not one event telegram: %s" % [m.hex() for _, m in events])
m = events[0][1]
path, i = cstr(m, 1)
expect(path == "", "event path not this node's: %r" % path)
entries = []
while i < len(m):
    kind = m[i]
    name, i = cstr(m, i + 1)
    if kind == 1:
        number = m[i]
        v, i = real(m, i + 1)
        entries.append(("param", name, number, v))
        i += 2                            # time word
    elif kind == 0:
        entries.append(("created", name, m[i]))
        _, i = real(m, i + 1)
    else:
        raise SystemExit("FAIL: entry kind %d in %s" % (kind, m.hex()))
expect(("param", "AtomLimit", 2, 7) in entries, "MaxVal change missing: %s" % entries)
expect(("param", "AtomLimit", 4, 6) in entries, "HighWarn change missing: %s" % entries)
expect(any(e[0] == "created" and e[1] == "Digout7" for e in entries), "creation missing: %s" % entries)
print("client done")
PY

start_node "$mirt" mirt ZEL_QAL_PORT=$port
grep -qF "loading config file 'zel.cfg' -> created 8 item(s)" "$out" ||
  fail "start-up file did not load the demo configuration"
send "zel FlowTarget ws SetPoint 4 0"
poll "zel Anin1 ws" "   3) Value           : 4.00 volt " || fail "Flow1 did not bring loop 1 to 4 V"

run_client "$port"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: data and event multicasts of zelapp-mirt"
exit 0
