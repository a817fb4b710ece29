#!/bin/sh
# Two nodes over QAL/UDP on loopback: node A serves on 127.0.0.1, node B on
# 127.0.0.2 (ZEL_QAL_BIND). Node B's configuration names node A's output
# "Anout2" by its path "lan1/127.0.0.1/Anout2" (B's network port through
# which A is reached, the peer's address) as the output of an actuator: B
# gets a proxy of it, and the actuator owns the proxy and through it A's
# output.
#   - A set point on B's actuator drives A's loop 2: Anin2 follows Anout2
#     (first-order process of the simulated board) to 4.00 V.
#   - A's output is owned by B's agent record "lan1/127.0.0.2 .. RemAct".
#   - Reading the proxy on B gives A's values.
#   - B's regulator cycle reads a proxy of A's Anin2 (regulator RemReg's
#     input): its value follows A's through A's data multicasts alone, as
#     B's limit alarm RemLimit on the proxy shows (4 V, later 6 V).
#   - A client of B (a tool on 127.0.0.3) resolves the proxy's name with
#     258/4 on B: the path through B's connection to A and A's handle of
#     the device, its own name as the creation text. The same name asked
#     by node A's address is not resolved back to A (253, no path).
#   - A configuration loaded on B (by 257/3) makes a local alarm and a
#     proxy: B's kind-3 event telegrams announce the alarm, never the
#     proxy.
#   - A stops: after 3 s of silence B's server connection is lost: B logs
#     the loss (event 3250), the proxy goes offline (status bit 0) and its
#     owner is told (event 3203).
#   - A comes back: within the proxy job's 2000 ms the proxy is online,
#     its subscriptions are sent again ("signal-scan done" of the records
#     of other nodes' devices) and its ownership taken again: a
#     new set point on B drives A's output to 6.00 V.
#   - B stops: A forgets the silent client and releases its output, written
#     0 V first; the event 3250 of the lost client is written once.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work qalagent
mkdir "$work/a" "$work/b"
# Node A has a start-up file too (an empty one): it mounts nothing.
: >"$work/a/autoexec.bat"
# Ports of their own, so that it can run beside the other QAL tests.
port=12788
mport=12777

cat >"$work/b/b.cfg" <<'CFG'
ZEL:CFG_2.0::
ACTUATOR:
-name "RemAct" -use_output "lan1/127.0.0.1/Anout2" -unit 3
LIMITALARM:
-name "RemLimit" -supervise "lan1/127.0.0.1/Anin2"
PARAMETER:
-path "RemLimit/MaxVal" -value 5
PARAMETER:
-path "RemLimit/HighWarn" -value 3.5
REGULATOR:
-name "RemReg" -use_output "Anout1" -use_input "lan1/127.0.0.1/Anin2"
CFG_END
CFG
# Loaded on B later by a client: a local alarm on a new proxy.
cat >"$work/b/c.cfg" <<'CFG'
ZEL:CFG_2.0::
LIMITALARM:
-name "RemLimit2" -supervise "lan1/127.0.0.1/Anin1"
CFG_END
CFG
# Node B loads it from its start-up file, while the start-up waits for
# devices of other nodes to come.
cat >"$work/b/autoexec.bat" <<'BAT'
log o
startqalserver
cfg load b.cfg
BAT

start_a() {
  start_in a ZEL_QAL_BIND=127.0.0.1
  node a
  wait_for "$out" "Init User Shell" 20 alive || fail "a: no console shell"
  send "log o"
  mark=$(lines)
  send "startqalserver"
  wait_since "$mark" "qal-svr (lan1:127.0.0.1) : online" 20 || fail "a: server not online"
}

# The value a shell listing shows for signal line "$2" of "zel $1 ws".
shown() {
  _m=$(lines)
  send "zel $1 ws"
  wait_since "$_m" "$1 signals:" || return 1
  sleep 0.3
  since "$_m" | sed -n "/$2 *:/{s/.*: *//;s/ *$//;p;q}"
}

start_a
# The tool on 127.0.0.3 may load a configuration on B (257/3).
start_in b ZEL_QAL_BIND=127.0.0.2 ZEL_QAL_TRUSTED=127.0.0.1,127.0.0.3
node b
wait_for "$out" " -> created 5 item(s)" 30 alive || fail "b: actuator on the proxy not made"
wait_for "$out" "Init User Shell" 20 alive || fail "b: no console shell"

# ---- the proxy owned by the actuator drives node A's output
send "zel RemAct ws SetPoint 4 0"
node a
poll "zel Anin2 ws" "   3) Value           : 4.00 volt " 75 || fail "a: Anin2 did not follow B's set point to 4 V"
mark=$(lines)
send "zel Anout2 why"
wait_since "$mark" "is locked by 'lan1/127.0.0.2 .. RemAct'" 5 ||
  { since "$mark" >&2; fail "a: Anout2 not owned by B's agent record"; }

# ---- reading the proxy on B gives A's values
a_value=$(shown Anout2 "3) SetPoint")
node b
b_value=$(shown "lan1/127.0.0.1/Anout2" "3) SetPoint")
echo "A: Anout2 SetPoint $a_value; B: proxy SetPoint $b_value"
[ -n "$a_value" ] && [ "$a_value" = "$b_value" ] || fail "proxy reads '$b_value', node A '$a_value'"
send "zel lan1/127.0.0.1/Anout2 ws"
wait_for "$out" "Status : 0x" 5 alive || fail "b: no proxy status"

# ---- a proxy signal read by B's regulator cycle follows A's value: the
# regulator RemReg takes the proxy of A's Anin2 as its input, so the
# proxy's Value is subscribed at A and not read any more: its values come
# only with A's data multicasts. The limit alarm RemLimit supervises it
# (warning above 3.5 V, too high above 5 V).
poll "zel RemLimit ws" "   7) ValWarnHi       : on " 25 || fail "b: RemLimit did not see A's Anin2 at 4 V"
[ "$(shown RemLimit "5) ValTooHi")" = off ] || fail "b: RemLimit reports A's Anin2 at 4 V too high"

# ---- a client of B resolves the proxy's name; B's event telegrams
# announce its local devices, not its proxies
if command -v python3 >/dev/null; then
  cat >"$work/client.py" <<'PY'
import socket, sys, time
from qalclient import Client, cstr, expect, join_group, text

port, mport = int(sys.argv[1]), int(sys.argv[2])
NAME = "lan1/127.0.0.1/Anout2"

def find(client, name, want_text):
    """258/4: (hops, handle, proxy handle, signals, code, text)."""
    r = client.call([0xFF, 3, 4] + text(name) + [0x09 if want_text else 0x08])
    hops, i = cstr(r, 0)
    word = lambda j: int.from_bytes(r[j:j + 2], "big")
    created, _ = cstr(r, i + 7)
    return hops, word(i), word(i + 2), r[i + 4], r[i + 5], created

tool = Client(port, source="127.0.0.3", host="127.0.0.2", timeout=20)
on_a = Client(port, source="127.0.0.3", host="127.0.0.1", timeout=20)
_, handle_a, _, signals_a, params_a, _ = find(on_a, "Anout2", False)
expect(handle_a >= 32 and params_a < 128, "A does not resolve Anout2")
hops, handle, proxy, signals, code, created = find(tool, NAME, False)
print("258/4 of %s on B: path %r handle %#x proxy %#x code %d" % (NAME, hops, handle, proxy, code))
expect(code < 128, "B does not resolve the proxy's name: code %d" % code)
expect(len(hops) == 1, "path not through B's connection: %r" % hops)
expect((handle, signals, code) == (handle_a, signals_a, params_a), "not A's device")
expect(proxy >= 32, "no handle on B for A's device: %#x" % proxy)
expect(find(tool, NAME, True)[5] == NAME, "creation text not the proxy's name")
# Asked by A's address, the name is not sent back to A.
back = Client(port, source="127.0.0.1", host="127.0.0.2", timeout=20)
hops, handle, _, _, code, _ = find(back, NAME, False)
expect((hops, handle, code) == ("", 0, 253), "resolved back to the asking node: %r" % ((hops, handle, code),))

# B's kind-3 telegrams while a configuration makes a local alarm and a
# proxy of A's Anin1.
group = join_group(mport, 0.1)
out = tool.call([0xFF, 2, 3] + text("cfg load c.cfg"))
print("cfg load on B:", out)

def numlen(b):
    """Bytes of the tagged number that starts with byte b."""
    tag = b >> 4
    return {5: 5, 6: 9}.get(tag, tag + 1)

created = []
end = time.time() + 2
while time.time() < end:
    try:
        data, peer = group.recvfrom(4096)
    except socket.timeout:
        continue
    m = data[:-2]
    if peer != ("127.0.0.2", port) or len(m) < 2 or m[0] != 3:
        continue
    _, i = cstr(m, 1)
    while i < len(m) and m[i] in (0, 1):
        entry = m[i]
        name, i = cstr(m, i + 1)
        if entry == 0:                      # fixed flag, status
            created.append(name)
            i += 1
            i += numlen(m[i])
        else:                               # number, value, time
            i += 1
            i += numlen(m[i]) + 2
print("announced by B:", created)
expect("RemLimit2" in created, "B did not announce its new alarm: %s" % created)
expect(not any("/" in n for n in created), "B announced a proxy: %s" % created)
print("client done")
PY
  run_client "$port" "$mport"
else
  echo "no python3: the client part is left out"
fi

# ---- node A stops: loss, offline, owner told
kill -KILL "$pid_a" 2>/dev/null
wait "$pid_a" 2>/dev/null
exec 5>&-
node b
mark=$(lines)
wait_since "$mark" "qaldev [lan1/127.0.0.1/Anout2] offline" 15 || fail "b: proxy not offline after the server loss"
status=$(shown "lan1/127.0.0.1/Anout2" "Status")
case "$status" in
  0x*[13579BDF]) ;;
  *) fail "b: offline proxy status '$status' without bit 0" ;;
esac
mark=$(lines)
send "zel elog"
wait_since "$mark" "qal-agent: server 'lan1/127.0.0.1' lost" 5 || { since "$mark" >&2; fail "b: no event 3250 of the loss"; }
since "$mark" | grep -q "3203" || { since "$mark" >&2; fail "b: the owner was not told (event 3203)"; }

# ---- node A returns: online again within the job's 2000 ms, resubscribed,
# ownership taken again
echo "--- node a restarted" >>"$work/a.out"
mark_b=$(lines)
start_a
node b
wait_since "$mark_b" "qaldev [lan1/127.0.0.1/Anout2] online" 15 || fail "b: proxy not back online"
# Anout2's status and Enable, and Anin2's Value read by RemReg, subscribed
# again at node A (258/5).
wait_since "$mark_b" "signal-scan done ; devs:2, start:3, stop:0 (complete)" 10 ||
  fail "b: proxy's signals not subscribed again"
# Node B is node A's client again; its ownership is taken again (below:
# B's set point drives A's output).
node a
wait_for "$out" "--- node a restarted" 1 || fail "a: no restart mark"
sed -n '/--- node a restarted/,$p' "$out" | grep -q "qal-cln (lan1:127.0.0.2) : online" ||
  fail "a: node B not back as a client"
node b
send "zel RemAct ws SetPoint 6 0"
node a
poll "zel Anin2 ws" "   3) Value           : 6.00 volt " 75 || fail "a: Anin2 did not follow B's new set point to 6 V"
# The proxy of Anin2, subscribed again at A's restart, follows the change
# through A's data multicasts: B's alarm sees A's Anin2 above 5 V.
node b
poll "zel RemLimit ws" "   5) ValTooHi        : on " 25 || fail "b: RemLimit did not see A's Anin2 above 5 V"

# ---- node B stops: node A forgets the silent client (3 s) and releases
# every device it owned, each written 0 first; the event is written once.
kill -KILL "$pid_b" 2>/dev/null
wait "$pid_b" 2>/dev/null
exec 6>&-
node a
mark=$(lines)
wait_since "$mark" "qal-agents cleanedup, 1 ownerships released" 20 || fail "a: lost client's devices not released"
mark=$(lines)
send "zel Anout2 why"
wait_since "$mark" "'Anout2' has no problem" 5 || fail "a: no answer about Anout2"
since "$mark" | grep -q "is locked by" && fail "a: Anout2 still owned by the lost client"
poll "zel Anout2 ws" "   3) SetPoint        : 0.00 volt " 25 || fail "a: Anout2 not written 0 when its owner was lost"
mark=$(lines)
send "zel elog"
wait_since "$mark" "qal-agent: client 'lan1/127.0.0.2' lost" 5 || fail "a: no event 3250 of the lost client"
[ "$(since "$mark" | grep -c "qal-agent: client 'lan1/127.0.0.2' lost")" = 1 ] || fail "a: event of the lost client not once"
echo "two-node proxy test done"
