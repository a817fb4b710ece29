#!/bin/sh
# The server manager (command 257) of the running program, as a client
# asks it over UDP: the traffic of the asking client (257/0) and the list
# of servers with their clients (257/5) come from the node's real server;
# a shell line that wants no reply runs nothing; a shell line from an
# untrusted address is refused and logged with its control bytes escaped;
# shell lines sent one after the other, each as soon as the reply to the
# last has come, all run.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work qalsrvmgr
# A server port of its own, so that it can run beside the other QAL tests.
port=12388

cat >"$work/client.py" <<'PY'
# QAL clients over UDP from two addresses.
import sys, time
from qalclient import Client, cstr, expect, tagged

server_port = int(sys.argv[1])

main = Client(server_port, source="127.0.0.1")
# Requests for a little more than one traffic period (1000 ms).
for _ in range(14):
    main.call([0xFF, 2, 1])
    time.sleep(0.1)

# 257/0: bytes sent to, received from and multicast by the server in the
# last completed period.
v = main.call([0xFF, 2, 0, 0])
sent, i = tagged(v, 0)
received, i = tagged(v, i)
mcast, i = tagged(v, i)
expect(i == len(v), "257/0 reply not three integers: %s" % v.hex())
print("traffic sent %d received %d multicast %d" % (sent, received, mcast))
expect(sent > 0 and received > 0 and mcast >= 0, "257/0 without this client's traffic")

# 257/5: "bss" per server (online + 2, port, address), then per client.
v = main.call([0xFF, 2, 5])
entries = []
i = 0
while i < len(v):
    flag = v[i]
    port, i = cstr(v, i + 1)
    address, i = cstr(v, i)
    entries.append((flag, port, address))
print("servers and clients", entries)
expect(len(entries) >= 2 and entries[0] == (3, "lan1", "127.0.0.1"),
       "257/5 does not start with the online server lan1")
expect((1, "lan1", "127.0.0.1") in entries[1:], "257/5 does not list this client")

# 257/3 that wants no reply (header 0x80): not run.
main.send(0x80, [0xFF, 2, 3] + list(b"digout\0"))
main.call([0xFF, 2, 1])

# 257/3 from an untrusted address, with CR, LF and ESC in the line.
stranger = Client(server_port, source="127.0.0.2")
msg = stranger.exchange([0xFF, 2, 3] + list(b"x\r\nforged\x1b[2J\0"))
expect(msg[0] & 0x80 and msg[1:] == b"\x01", "untrusted shell line not refused: %s" % msg.hex())
print("client done")
PY

start_node "$mirt" mirt ZEL_QAL_PORT=$port
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
run_client "$port"
wait_for "$out" "refused usercmd 'digout' from 127.0.0.1 : no reply wanted" 20 alive ||
  fail "shell line without reply not refused"
wait_for "$out" 'refused usercmd '"'"'x\r\nforged\x1B[2J'"'"' from 127.0.0.2' 20 alive ||
  fail "untrusted shell line not logged escaped"
grep -qF "calling usercmd" "$out" && fail "a shell line ran"

# Twenty shell lines, each sent as soon as the reply to the one before has
# come: none is refused as if the one before were still running.
cat >"$work/client.py" <<'PY'
import sys
from qalclient import Client, cstr, expect, text

client = Client(int(sys.argv[1]), timeout=20)
for i in range(1, 21):
    msg = client.exchange([0xFF, 2, 3] + text("ver"))
    expect(not msg[0] & 0x80, "shell line %d refused: %s" % (i, msg.hex()))
    out, _ = cstr(msg, 1)
    expect("ZEL version" in out, "shell line %d: %r" % (i, out))
print("client done")
PY
run_client "$port"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: server manager of zelapp-mirt"
exit 0
