#!/bin/sh
# Server connections made on request (256/3) in the running program, with
# the firewall on: a stranger's requests are refused; the trusted address
# asks for 1,200 connections to distinct addresses and gets no more than
# the node can name (31), the rest answered with index 255; the node's
# highest descriptor stays low, and the telnet shell still serves.
# The figures (connections made, highest descriptor) are printed.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work qalconncap
port=13072
mport=13073
tport=13074

cat >"$work/client.py" <<'PY'
# 256/3 from a stranger and from the trusted address; the node's
# descriptors; the telnet shell.
import os, socket, sys, time
from qalclient import Client, expect, tagged, text

port, node, tport = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])


def create(client, address):
    """256/3 on port lan1 to address: the index, None for an error reply,
    "none" when no reply came."""
    try:
        msg = client.exchange([0xFF, 1, 3] + text("lan1") + text(address))
    except socket.timeout:
        return "none"
    if msg[0] & 0x80:
        return None
    return tagged(msg[1:], 0)[0]


def descriptors():
    """The node's open descriptors: (how many, the highest)."""
    fds = [int(f) for f in os.listdir("/proc/%d/fd" % node)]
    return len(fds), max(fds)


before = descriptors()
stranger = Client(port, source="127.0.0.9", timeout=1)
by_stranger = [create(stranger, "127.0.4.%d" % (i + 1)) for i in range(40)]
made_by_stranger = sum(1 for x in by_stranger if isinstance(x, int) and x != 255)
after_stranger = descriptors()
print("stranger: %d of 40 requests answered with an index, %d descriptors opened"
      % (made_by_stranger, after_stranger[0] - before[0]))

trusted = Client(port, source="127.0.0.1", timeout=1)
by_trusted = [create(trusted, "127.0.%d.%d" % (10 + i // 250, 1 + i % 250)) for i in range(1200)]
made = [x for x in by_trusted if isinstance(x, int) and x != 255]
count, highest = descriptors()
print("trusted: %d of 1200 requests answered with an index, %d with 255, %d errors, %d unanswered"
      % (len(made), by_trusted.count(255), by_trusted.count(None), by_trusted.count("none")))
print("descriptors: %d open (highest %d) before, %d open (highest %d) after" % (before + (count, highest)))

# The telnet shell still serves a command line.
shell = ""
try:
    t = socket.create_connection(("127.0.0.1", tport), timeout=5)
    t.settimeout(5)
    t.sendall(b"zznotacommand\n")
    end = time.monotonic() + 10
    while "Unknown command: 'zznotacommand'" not in shell and time.monotonic() < end:
        data = t.recv(4096)
        if not data:
            break
        shell += data.decode(errors="replace")
    t.close()
except OSError as e:
    shell += "(%s)" % e
served = "Unknown command: 'zznotacommand'" in shell
print("telnet shell %s" % ("serves" if served else "does not serve: %r" % shell[-200:]))

expect(made_by_stranger == 0 and by_stranger.count(None) == 40, "a stranger's 256/3 not refused")
expect(0 < len(made) <= 31 and len(set(made)) == len(made) and by_trusted.count(255) == 1200 - len(made),
       "trusted 256/3 not capped at 31")
expect(highest < 1024, "descriptor %d beyond what select() can watch" % highest)
expect(served, "telnet shell does not serve")
print("client done")
PY

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1 \
  ZEL_QAL_FIREWALL=on ZEL_TELNET_PORT=$tport
# The log on the console until the server is online.
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
echo "log o" >&3
run_client "$port" "$pid" "$tport"
cat "$work/client.out"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: server connections on request are trusted and capped"
exit 0
