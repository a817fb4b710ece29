#!/bin/sh
# The server manager (command 257) of the running program, as a client
# asks it over UDP: the traffic of the asking client (257/0) and the list
# of servers with their clients (257/5) come from the node's real server;
# a shell line that wants no reply runs nothing; a shell line from an
# untrusted address is refused and logged with its control bytes escaped.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work qalsrvmgr
# A server port of its own, so that it can run beside the other QAL tests.
port=12388

cat >"$work/client.py" <<'PY'
# QAL clients over UDP: each datagram is the message and a 2-byte counter.
import socket, sys, time

server = ("127.0.0.1", int(sys.argv[1]))

class Client:
    def __init__(self, source):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((source, 0))
        self.sock.settimeout(3)
        self.txid = 0
        self.seq = 0

    def send(self, header, body):
        self.seq = (self.seq + 1) & 0xFFFF
        self.sock.sendto(bytes([header]) + bytes(body) + self.seq.to_bytes(2, "big"), server)

    def call(self, body):
        """Sends command bytes with a fresh transaction id; the reply
        message (header byte first)."""
        self.txid = (self.txid + 1) & 0x1F
        self.send(self.txid, body)
        while True:
            data, _ = self.sock.recvfrom(4096)
            msg = data[:-2]
            if len(msg) > 0 and msg[0] & 0x1F == self.txid:
                return msg

def values(msg, body):
    if msg[0] & 0x80:
        raise SystemExit("FAIL: error reply %s to %s" % (msg.hex(), bytes(body).hex()))
    return msg[1:]

def tagged(b, i):
    """A tagged integer at b[i]: (value, next position)."""
    tag = b[i] >> 4
    if tag > 4 or len(b) < i + tag + 1:
        raise SystemExit("FAIL: no tagged integer at %d in %s" % (i, b.hex()))
    if tag == 4:
        return int.from_bytes(b[i + 1:i + 5], "big", signed=True), i + 5
    raw = int.from_bytes(b[i:i + tag + 1], "big") & ((1 << (8 * tag + 4)) - 1)
    return raw - (1 << (8 * tag + 3)), i + tag + 1

def text(b, i):
    end = b.index(0, i)
    return b[i:end].decode(), end + 1

def expect(cond, what):
    if not cond:
        raise SystemExit("FAIL: " + what)

main = Client("127.0.0.1")
# Requests for a little more than one traffic period (1000 ms).
for _ in range(14):
    values(main.call([0xFF, 2, 1]), "257/1")
    time.sleep(0.1)

# 257/0: bytes sent to, received from and multicast by the server in the
# last completed period.
body = [0xFF, 2, 0, 0]
v = values(main.call(body), body)
sent, i = tagged(v, 0)
received, i = tagged(v, i)
mcast, i = tagged(v, i)
expect(i == len(v), "257/0 reply not three integers: %s" % v.hex())
print("traffic sent %d received %d multicast %d" % (sent, received, mcast))
expect(sent > 0 and received > 0 and mcast >= 0, "257/0 without this client's traffic")

# 257/5: "bss" per server (online + 2, port, address), then per client.
body = [0xFF, 2, 5]
v = values(main.call(body), body)
entries = []
i = 0
while i < len(v):
    flag = v[i]
    port, i = text(v, i + 1)
    address, i = text(v, i)
    entries.append((flag, port, address))
print("servers and clients", entries)
expect(len(entries) >= 2 and entries[0] == (3, "lan1", "127.0.0.1"),
       "257/5 does not start with the online server lan1")
expect((1, "lan1", "127.0.0.1") in entries[1:], "257/5 does not list this client")

# 257/3 that wants no reply (header 0x80): not run.
main.send(0x80, [0xFF, 2, 3] + list(b"digout\0"))
values(main.call([0xFF, 2, 1]), "257/1")

# 257/3 from an untrusted address, with CR, LF and ESC in the line.
stranger = Client("127.0.0.2")
msg = stranger.call([0xFF, 2, 3] + list(b"x\r\nforged\x1b[2J\0"))
expect(msg[0] & 0x80 and msg[1:] == b"\x01", "untrusted shell line not refused: %s" % msg.hex())
print("client done")
PY

start_node "$mirt" mirt ZEL_QAL_PORT=$port
echo "log o" >&3
echo "startqalserver" >&3
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
python3 "$work/client.py" "$port" >"$work/client.out" 2>&1 || { cat "$work/client.out"; fail "client"; }
grep -q "client done" "$work/client.out" || { cat "$work/client.out"; fail "client did not finish"; }
wait_for "$out" "refused usercmd 'digout' from 127.0.0.1 : no reply wanted" 20 alive ||
  fail "shell line without reply not refused"
wait_for "$out" 'refused usercmd '"'"'x\r\nforged\x1B[2J'"'"' from 127.0.0.2' 20 alive ||
  fail "untrusted shell line not logged escaped"
grep -qF "calling usercmd" "$out" && fail "a shell line ran"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: server manager of zelapp-mirt"
exit 0
