#!/bin/sh
# The QAL server started under real-time priorities on one CPU: zelapp-mirt
# runs on CPU 0 (ZEL_IT_CPU chooses another) with real-time scheduling on
# (where the machine allows it; otherwise its threads run under the normal
# policy), "startqalserver" is given on the console several times over
# fresh starts, and each time a client's request is answered and the
# program keeps running.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
command -v taskset >/dev/null || { echo "SKIP: no taskset"; exit 0; }

make_work qaludp_rt
unset ZEL_NO_RT
# A port of its own: other integration scripts may run beside it.
port=12389
cpu=${ZEL_IT_CPU:-0}

cat >"$work/client.py" <<'PY'
# One request (257/1, the start-up state) over UDP; exits 0 on its reply.
# Sent again each 2 s, up to five times, as a peer does: on one CPU the
# program's real-time threads (slow under the thread sanitizer) may keep
# this client off the CPU for a while.
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(2)
for attempt in range(5):
    sock.sendto(bytes([1, 0xFF, 2, 1, 0, 1]), ("127.0.0.1", int(sys.argv[1])))
    try:
        while True:
            data, _ = sock.recvfrom(4096)
            if len(data) > 2 and data[0] & 0x1F == 1:
                print("client done after %d sends" % (attempt + 1))
                sys.exit(0)
    except TimeoutError:
        continue
print("no reply to five sends")
sys.exit(1)
PY

for round in 1 2 3; do
  start_program mirt env ZEL_TELNET_PORT=0 ZEL_QAL_PORT=$port ZEL_SIM_RECORD="$work/mirt$round.rec" taskset -c "$cpu" "$mirt"
  out="$work/mirt.out"
  wait_for "$out" "Init User Shell" 30 alive || fail "round $round: no console shell"
  echo "log o" >&3
  echo "startqalserver" >&3
  wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "round $round: server not online"
  python3 "$work/client.py" "$port" >"$work/client.out" 2>&1 || { cat "$work/client.out"; fail "round $round: no reply"; }
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "round $round: program ended"
  grep -q "pure virtual" "$work/mirt.err" "$out" && fail "round $round: pure virtual call"
  kill_program
done
echo "PASS: QAL server started under real-time priorities on one CPU"
exit 0
