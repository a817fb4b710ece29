#!/bin/sh
# QAL over UDP in the running program, as the main computer uses it:
# zelapp-mirt starts its server with "startqalserver" (on loopback, inside
# the test's own network namespace) and a client reads and writes device
# signals by name and by handle, lists devices and signals, asks the
# module records and the start-up state and runs a shell line through the server manager with its
# output in the reply. With "log o" the console shows the node's own log
# records (the client being added). A second "startqalserver" finds the
# server running and succeeds; with the port taken by another socket the
# start fails with result 4 and a console line that names the address, the
# port and the reason.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work qaludp
holder=""
cleanup_more() { [ -n "$holder" ] && kill "$holder" 2>/dev/null; }

cat >"$work/client.py" <<'PY'
# A QAL client over UDP.
import sys
from qalclient import Client, expect, text

call = Client(12288).call

def small(v):
    """The one-byte tagged integer form: values -8..7."""
    assert len(v) == 1 and v[0] >> 4 == 0, v.hex()
    return (v[0] & 0x0F) - 8

# 0/3 read by names, 0/4 write by names (value 1 in the tagged form).
expect(small(call([0, 3] + text("SimStat") + text("Lamp"))) == 0, "Lamp not off at first")
expect(call([0, 4] + text("SimStat") + text("Lamp") + [0x09]) == b"", "write by names")
expect(small(call([0, 3] + text("SimStat") + text("Lamp"))) == 1, "Lamp not on after the write")
# 258/4 find: path, handle, ...; 0/2 write by handle (signal 9: Horn).
found = call([0xFF, 3, 4] + text("SimStat") + [0x08])
path_end = found.index(0)
handle = int.from_bytes(found[path_end + 1:path_end + 3], "big")
expect(handle not in (0, 65535), "no handle for SimStat")
expect(call([0, 2] + list(((handle & ~0x1F) | 9).to_bytes(2, "big")) + [0x09]) == b"", "write by handle")
expect(small(call([0, 3] + text("SimStat") + text("Horn"))) == 1, "Horn not on after the write by handle")
# 258/0 device list, 258/1 signal list.
expect(b"SimStat" in call([0xFF, 3, 0, 0]), "SimStat not listed")
expect(b"Lamp" in call([0xFF, 3, 1] + text("SimStat")), "signals of SimStat not listed")
# 255/0 module records: "wwww" version, then "bs" category and name.
expect(b"MIRT-SIM" in call([0xFF, 0, 0]), "module records without the board")
# 257/1 start-up state: 3 once the start-up is complete.
expect(small(call([0xFF, 2, 1])) == 3, "start-up not complete")
# 257/3 a shell line with its output in the reply.
out = call([0xFF, 2, 3] + text("digout"))
expect(b"MIRT-SIM" in out and b"| 1| 2| 3|" in out, "digout output not in the reply: %r" % out)
print("client done")
PY

start_node "$mirt" mirt
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
run_client
wait_for "$out" ": client (" 20 alive || fail "the console did not show the node's own log records"
wait_for "$out" "calling usercmd : 'digout'" 20 alive || fail "shell line not logged"
kill -0 "$pid" 2>/dev/null || fail "program ended"
ask "startqalserver" '$0' || fail "a second startqalserver did not succeed"
answer | grep -qF "not started" && fail "the running server was reported as not started"
kill_program

# ---- the server's port taken by another program
taken=12395
python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
open(sys.argv[2], "w").close()
time.sleep(120)' "$taken" "$work/held" &
holder=$!
i=0
until [ -e "$work/held" ]; do
  i=$((i + 1))
  [ "$i" -le 100 ] && kill -0 "$holder" 2>/dev/null || fail "port $taken not taken"
  sleep 0.1
done
start_node "$mirt" mirt ZEL_QAL_PORT=$taken
ask "startqalserver" '$4' || fail "a failed start did not answer \$4"
answer | grep -qF "*** QAL server not started on 127.0.0.1 port $taken: bind: Address already in use" ||
  fail "no console line on the failed start"
echo "PASS: QAL over UDP in zelapp-mirt"
exit 0
