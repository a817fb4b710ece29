#!/bin/sh
# The services of the running program that lower layers reach through a
# hook, asked as the node's peers ask them: the demo node (a copy of demo/:
# its start-up file loads the demo configuration and starts the QAL server)
# on its console and over QAL datagrams. One line per hook that the
# start-up, or an object it or the configuration makes, fills (the hooks
# left at their default are listed in src/Zel4/Init/pendinghooks.h):
#
#   hook                                   asked by
#   extra monitor of the cycle (the        Flow1 brings loop 1 to 4 V
#   regulation pass)
#   polled connections (connection task)   AtomLimit's "too high" switches
#                                          Digout4 on
#   supervision switch, supervisor task    AtomLimit reports loop 2 too high
#                                          (event 3207) after the load
#   curve command's regulator test         "zel Flow1 cv list" lists the
#                                          regulator's curves
#   first-server hook (257, 255 families)  255/0 and 257/1 answered
#   server manager's traffic, server list  257/0 counts this client, 257/5
#                                          lists the server and this client
#   server manager's client hold           257/3 runs a shell line, its
#                                          output in the reply
#   device managers' protocol-worker test  258/4 finds a digital output its
#                                          manager makes, on a protocol worker
#                                          (the start-up's unit test shows a
#                                          busy manager is passed by)
#   log multicast's send hook, endpoint    log and event telegrams (kind 2)
#   multicast hook                         on the node's multicast group
#   server manager's child-node reset      256/6 resets the node behind a
#   (client manager, 256)                  connection (qalcmds.sh)
# The connection-status pass (step 5 of the regulator cycle) serves links
# of status signals, which only subscriptions of the data multicast make:
# nothing built reaches it yet.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work hooks
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
# A server port and multicast port of its own, so that it can run beside
# the other QAL tests.
port=12488
mport=12477

cat >"$work/client.py" <<'PY'
# A QAL client over UDP, listening on the node's multicast group on
# loopback.
import socket, sys, time
from qalclient import Client, expect, join_group, tagged, text

group = join_group(int(sys.argv[2]), 0.2)
call = Client(int(sys.argv[1])).call
# The families the first server installs: module records, start-up state.
expect(b"MIRT-SIM" in call([0xFF, 0, 0]), "255/0 without the board's module record")
expect(tagged(call([0xFF, 2, 1]), 0)[0] == 3, "257/1: start-up not complete")
# A digital output no one has asked for yet: its manager makes it while a
# protocol worker looks it up.
found = call([0xFF, 3, 4] + text("Digout7") + [0x08])
handle = int.from_bytes(found[found.index(0) + 1:found.index(0) + 3], "big")
expect(handle not in (0, 65535), "258/4 made no Digout7: %s" % found.hex())
# Traffic of this client over a little more than one period (1000 ms).
for _ in range(12):
    call([0xFF, 2, 1])
    time.sleep(0.1)
v = call([0xFF, 2, 0, 0])
sent, i = tagged(v, 0)
received, i = tagged(v, i)
expect(sent > 0 and received > 0, "257/0 without this client's traffic: %s" % v.hex())
v = call([0xFF, 2, 5])
expect(v.startswith(b"\x03lan1\x00127.0.0.1\x00"), "257/5 does not start with the server: %r" % v)
expect(b"\x01lan1\x00127.0.0.1\x00" in v[1:], "257/5 does not list this client: %r" % v)
# A shell line with its output in the reply.
out = call([0xFF, 2, 3] + text("zel Flow1 ws"))
expect(b"Flow1 signals:" in out, "257/3 output not in the reply: %r" % out)
# Log records and events of the node on its multicast group (kind 2).
end = time.time() + 5
kinds = set()
while time.time() < end and 2 not in kinds:
    try:
        data, _ = group.recvfrom(4096)
    except socket.timeout:
        continue
    if len(data) > 2:
        kinds.add(data[0])
expect(2 in kinds, "no log telegram on the multicast group (kinds seen: %s)" % sorted(kinds))
print("client done")
PY

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport
# The start-up file has run: the demo configuration is loaded and the QAL
# server started (the client below talks to it).
grep -qF "loading config file 'zel.cfg' -> created 8 item(s)" "$out" ||
  fail "start-up file did not load the demo configuration"

# Regulation (the set point through FlowTarget's connection).
send "zel FlowTarget ws SetPoint 4 0"
poll "zel Anin1 ws" "   3) Value           : 4.00 volt " || fail "Flow1 did not bring loop 1 to 4 V"

# Supervision after the load, and the polled connection behind it.
send "zel Atom2 ws SetPoint 9 0"
poll "zel AtomLimit ws" "   5) ValTooHi        : on " || fail "AtomLimit did not report loop 2 too high"
poll "zel elog" "code=3207, arg1=Anin2" || fail "no too-high event"
poll "digout" "| 0| 0| 0| 1| 0|" || fail "Digout4 did not follow AtomLimit"

# The curve command knows the regulator (other devices with curves get
# "error").
ask "zel Flow1 cv list" '$0' || { answer >&2; fail "curve list of the regulator refused"; }
answer | grep -q "^error" && fail "curve list of the regulator answered \"error\""

run_client "$port" "$mport"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: services behind hooks in the demo node of zelapp-mirt"
exit 0
