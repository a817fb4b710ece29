#!/bin/sh
# Writes that a connection forwards to another node's output arrive at
# once. Two nodes over QAL/UDP on loopback, both clocks valid (following
# the operating-system clock): node B (127.0.0.2) has the analog output
# Anout2; node A (127.0.0.1) has the variable RwSrc and a connection from
# its set point to B's Anout2 through the proxy "lan1/127.0.0.2/Anout2",
# which the connection owns (B's agent record of A writes the output).
#   - A client writes RwSrc over QAL without a time word (local time 0),
#     17 times 2 s apart (more than the 32.8 s in which the compact time
#     stamp comes round): each value is on B's Anout2 within 1.5 s.
#   - A shell write on A timed 20 s back (beyond the stamp's reach) is on
#     B's output at once too.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work remotewrite
mkdir "$work/a" "$work/b"
: >"$work/b/autoexec.bat"
# Node A loads its configuration from its start-up file, which waits for
# the devices of other nodes to come.
cat >"$work/a/autoexec.bat" <<'BAT'
log o
rtc syncFromOs 1
startqalserver
cfg load a.cfg
BAT
port=12894
mport=12883

cat >"$work/a/a.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "RwSrc" -unit 81
CONNECTION:
-from "RwSrc:SetPoint" -to "lan1/127.0.0.2/Anout2:SetPoint"
CFG_END
CFG

# Waits until the clock of the current node follows the operating-system
# clock.
clock_valid() { poll "rtc v" "Synchronized : true" 30 0.5 || fail "clock not valid"; }

start_in b ZEL_QAL_BIND=127.0.0.2
node b
wait_for "$out" "Init User Shell" 20 alive || fail "b: no console shell"
send "log o"
send "rtc syncFromOs 1"
_m=$(lines)
send "startqalserver"
wait_since "$_m" "qal-svr (lan1:127.0.0.2) : online" 20 || fail "b: server not online"
clock_valid
start_in a ZEL_QAL_BIND=127.0.0.1
node a
wait_for "$out" " -> created 2 item(s)" 30 alive || fail "a: configuration not loaded"
wait_for "$out" "Init User Shell" 20 alive || fail "a: no console shell"
clock_valid
ask "zel map" "lan1/127.0.0.2/Anout2" || { answer >&2; fail "a: no connection to the proxy"; }

cat >"$work/client.py" <<'PY'
import sys, time
from qalclient import Client, expect, tagged_number, tagged_real, text

port = int(sys.argv[1])
a = Client(port, timeout=5, host="127.0.0.1")
b = Client(port, timeout=5, host="127.0.0.2")

def output():
    r = b.call([0, 0] + text("Anout2") + [3])
    expect(len(r) > 0, "0/0 of Anout2 without a value")
    return tagged_number(r, 0)[0]

def arrives(v, within):
    """Seconds until B's output shows v, or None after within s."""
    t0 = time.time()
    while time.time() - t0 < within:
        if abs(output() - v) < 1e-6:
            return time.time() - t0
        time.sleep(0.05)
    return None

if sys.argv[2] == "qal":
    late = []
    start = time.time()
    for k in range(17):
        v = 1.0 + 0.5 * k
        # 0/1 write without a time word.
        a.call([0, 1] + text("RwSrc") + [3] + tagged_real(v))
        took = arrives(v, 1.5)
        print("write %2d: %.1f V %s" % (k, v, "late" if took is None else "after %.2f s" % took))
        if took is None:
            late.append(v)
        time.sleep(max(0.0, start + 2.0 * (k + 1) - time.time()))
    expect(not late, "%d of 17 writes not on B's output within 1.5 s: %s" % (len(late), late))
else:
    took = arrives(float(sys.argv[2]), 1.5)
    expect(took is not None, "the write timed 20 s back not on B's output within 1.5 s")
print("client done")
PY

# The connection owns the proxy: B's output is held by A's agent record.
node b
ask "zel Anout2 why" "is locked by 'lan1/127.0.0.1 .. RwSrc'" || { answer >&2; fail "b: Anout2 not owned through A's connection"; }
node a
run_client "$port" qal
cat "$work/client.out"
ask "zel RwSrc ws SetPoint 3.25 -20000" "RwSrc signals:" || fail "a: no answer to the shell write"
run_client "$port" 3.25
echo "PASS: writes forwarded to another node's output arrive at once"
exit 0
