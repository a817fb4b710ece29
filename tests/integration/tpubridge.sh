#!/bin/sh
# zelapp-nalb's own QAL commands and the TPU link, as the main computer and
# the TPU meet them: 263 and 264 byte for byte from a UDP client on board
# type 23 (the brush-table and data directories, the safety hub and the
# purge supervision before and after they exist, unknown sub-commands), and
# "cmd not found" for both on the test adapter (255); the UDP bridge, up
# because interface 7 has an address, passes the main computer's and the
# TPU's datagrams both ways (cut to 511 bytes) and drops every other
# sender's without a line; "tpuboot" with an argument leaves the PPP daemon
# alone, without a terminal it gives the port back and starts the daemon.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
# The script runs in a network namespace of its own (made here when it was
# started outside one), where it adds the interfaces that give the node an
# interface 7.
set -u
if [ "${ZEL_TPU_IT_NS:-}" != 1 ]; then
  # As root a network namespace; otherwise one in a user namespace of its own.
  for _how in -n -rn; do
    if unshare $_how true 2>/dev/null; then
      exec env ZEL_TPU_IT_NS=1 unshare $_how sh "$0" "$@"
    fi
  done
  echo "SKIP: no network namespace of its own for the bridge's interfaces"
  exit 0
fi
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }
make_work tpubridge

# ---- a private network: loopback, and interfaces 1 to 8 with an address on 7
# (only in a namespace that holds nothing but loopback yet: never the host's)
[ "$(ip -o link show | wc -l)" = 1 ] || { echo "SKIP: not in a fresh network namespace"; exit 0; }
ip link set lo up && ip link set lo multicast on || fail "loopback"
for i in 1 2 3 4; do
  ip link add "tv${i}a" type veth peer name "tv${i}b" || fail "no veth pair for interface 7"
done
seventh=$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sed -n 8p)
ip addr add 10.77.0.1/24 dev "$seventh" || fail "no address on interface 7 ($seventh)"

port=13190
mc=127.0.0.2
tpu=127.0.0.3
mkdir -p "$work/tables"
cat >"$work/brush.cfg" <<'CFG'
ZEL:CFG_2.0::
BRUSHDEVICE:
-name "itBrushB" -use_file "tables"
-name "itBrushA"
CFG_END
CFG
cat >"$work/hub.cfg" <<'CFG'
ZEL:CFG_2.0::
PARAMETER:
-path "Safety/InPort1/LogEnable" -value 0
CFG_END
CFG
# The Stov board starts its servers itself (interface 0 on loopback, 7 on
# the address above) and, with interface 7, the bridge.
: >"$work/autoexec.bat"

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_BOARD_CTL="$work/ctl" \
  ZEL_QAL_BIND=127.0.0.1,0.0.0.0,0.0.0.0,0.0.0.0,0.0.0.0,0.0.0.0,0.0.0.0,10.77.0.1 ZEL_QAL_PORT=$port ZEL_QAL_TRUSTED=127.0.0.1,$mc ZEL_MC_ADDRESS=$mc ZEL_TPU_ADDRESS=$tpu \
  ZEL_TPU_LAN_PORT=15513 ZEL_TPU_PPP_PORT=15512 ZEL_TPU_MC_PORT=25512 ZEL_TPU_PEER_PORT=25513 \
  ZEL_TPU_LAN_DEVICE=lo ZEL_TPU_PPP_DEVICE=lo
send "log o"
ask "cfg load brush.cfg" "\$" || fail "brush devices not loaded"
poll "zel ld" "itBrushB" || fail "no brush devices"
poll "task" "LorvanBridge" || fail "bridge task not started"

cat >"$work/client.py" <<'PY'
import socket, sys
from qalclient import Client, expect

port, stage = int(sys.argv[1]), sys.argv[2]
c = Client(port)

def reply(cmd, sub):
    return c.exchange([0xFF, cmd - 255, sub])

def ok(cmd, sub, body):
    msg = reply(cmd, sub)
    want = bytes([c.txid]) + body
    expect(msg == want, "%d/%d: %s, not %s" % (cmd, sub, msg.hex(), want.hex()))

def refused(cmd, sub, code):
    msg = reply(cmd, sub)
    want = bytes([c.txid | 0x80, code])
    expect(msg == want, "%d/%d: %s, not error %d" % (cmd, sub, msg.hex(), code))

if stage == "stov":
    a, b = sys.argv[3].encode(), sys.argv[4].encode()
    ok(263, 0, b"itBrushA\0" + a + b"\0itBrushB\0" + b + b"\0")
    calib, index = sys.argv[5].encode(), sys.argv[6].encode()
    ok(263, 1, b"\x08" + calib + b"\0\x09" + index + b"\0")
    refused(263, 2, 2)
    refused(264, 0, 1)
    refused(264, 1, 1)
    refused(264, 7, 2)
elif stage == "hub":
    ok(264, 0, b"")
    ok(264, 1, b"")
elif stage == "adapter":
    for cmd in (263, 264):
        for sub in (0, 1):
            refused(cmd, sub, 2)
elif stage == "bridge":
    def peer(addr, p):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, p))
        s.settimeout(1.0)
        return s
    mc, tpu = peer("127.0.0.2", 25512), peer("127.0.0.3", 25513)
    def arrives(s, want, src_port):
        try:
            data, src = s.recvfrom(4096)
        except socket.timeout:
            expect(False, "nothing relayed, %d bytes sent" % len(want))
        expect(data == want, "relayed %d bytes, not the %d sent" % (len(data), len(want)))
        expect(src == ("127.0.0.1", src_port), "relayed from %s" % (src,))
    def quiet(s, what):
        s.settimeout(0.3)
        try:
            data, src = s.recvfrom(4096)
            expect(False, "%s relayed: %d bytes from %s" % (what, len(data), src))
        except socket.timeout:
            pass
        s.settimeout(1.0)
    for n in (1, 300, 511):
        data = bytes((i * 7 + n) & 255 for i in range(n))
        mc.sendto(data, ("127.0.0.1", 15513))
        arrives(tpu, data, 15512)
        tpu.sendto(data[::-1], ("127.0.0.1", 15512))
        arrives(mc, data[::-1], 15513)
    big = bytes(i & 255 for i in range(1400))
    mc.sendto(big, ("127.0.0.1", 15513))
    arrives(tpu, big[:511], 15512)
    # Other senders: another address, the main computer's address from
    # another port, the TPU's port on the main computer's side, nothing.
    stranger = peer("127.0.0.4", 25512)
    other_port = peer("127.0.0.2", 0)
    stranger.sendto(b"x", ("127.0.0.1", 15513))
    other_port.sendto(b"x", ("127.0.0.1", 15513))
    tpu.sendto(b"x", ("127.0.0.1", 15513))
    mc.sendto(b"", ("127.0.0.1", 15513))
    stranger.sendto(b"x", ("127.0.0.1", 15512))
    mc.sendto(b"x", ("127.0.0.1", 15512))
    quiet(tpu, "a stranger's datagram")
    quiet(mc, "a stranger's datagram")
    # Still relaying.
    mc.sendto(b"after", ("127.0.0.1", 15513))
    arrives(tpu, b"after", 15512)
print("client done")
PY

# The node's data directories are "calib/" and "index/" in its working directory.
run_client $port stov "." "tables" "calib" "index"
send "cfg load hub.cfg"
poll "zel ld" "PurgeStatus" || fail "no PurgeStatus with the hub"
run_client $port hub
lines_before=$(lines)
run_client $port bridge
sleep 0.3
since "$lines_before" | grep -F "LorvanBridge" && fail "the bridge logged other senders"

# ---- tpuboot from the console (not a terminal)
ask "tpuboot now" "\$3" || fail "tpuboot with an argument: $(answer)"
grep -q "zerezapppd" "$work/nalb.rec" && fail "tpuboot with an argument touched the PPP daemon"
ask "tpuboot" "\$" || fail "tpuboot"
wait_for "$work/nalb.rec" "zerezapppd start" 10 || fail "PPP daemon not started again: $(cat "$work/nalb.rec")"
grep -q "zerezapppd stop" "$work/nalb.rec" || fail "PPP daemon not stopped"
kill_program

# ---- the test adapter: neither command
rm -f "$work/autoexec.bat"
printf 'startqalserver\n' >"$work/autoexec.bat"
start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=255 ZEL_SIM_BOARD_CTL="$work/ctl" ZEL_QAL_PORT=$port
sleep 1
run_client $port adapter
grep -F "LorvanBridge" "$out" && fail "bridge on the test adapter"
kill_program
echo "tpubridge: ok"
