#!/bin/sh
# Purge supervision, the operating mode and the main computer in the running
# zelapp-nalb (board type 23), played from the simulated board's control
# channel ("purge", "mode", "safety" verbs), two other boards on the
# simulated DeviceNet bus and real UDP clients:
# - purge error bits of word 630 post their events and are acknowledged;
#   the second system's bits only with the second sensor;
# - while the booth purges, the configuration deadline is moved and told to
#   the two other boards ("!cfg timeout 130" through their command pipes);
# - not in automatic mode the firewall is on: a write from a peer that is
#   not trusted is refused while a read works; in automatic mode the write
#   goes through, and back in manual mode it is refused again;
# - a client at the main computer's address connecting and going silent
#   clears and sets the software enable's reason 8.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }
make_work purgemode
port=13180
mport=13181
mc=127.0.0.2
stranger=127.0.0.3

# The two other boards of the cabinet, MAC ids 5 and 6, on the same bus.
mkdir -p "$work/a" "$work/b"
: >"$work/a/autoexec.bat"
: >"$work/b/autoexec.bat"
start_in a ZEL_SIM_MACID=5 ZEL_QAL_PORT=13182 ZEL_QAL_MCAST_PORT=13183
start_in b ZEL_SIM_MACID=6 ZEL_QAL_PORT=13184 ZEL_QAL_MCAST_PORT=13185
for n in a b; do
  wait_for "$work/$n.out" "Init User Shell" 60 || fail "node $n: no console shell"
done
# Their log on their consoles, debug records too.
printf 'log o\nlog d\n' >&5
printf 'log o\nlog d\n' >&6

# The hub (and with it "PurgeStatus") comes with the first look-up of a name
# below "Safety"; a variable to write and read over the protocol.
cat >"$work/hub.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "PurgeVar"
PARAMETER:
-path "Safety/InPort1/LogEnable" -value 0
CFG_END
CFG

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_MACID=1 ZEL_SIM_BOARD_CTL="$work/ctl" \
  ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1,$mc ZEL_MC_ADDRESS=$mc
exec 7>&3
nalb_pid=$pid
use_nalb() { out="$work/nalb.out"; pid=$nalb_pid; exec 3>&7; }
cleanup_more() { [ -n "${nalb_pid:-}" ] && kill -KILL "$nalb_pid" 2>/dev/null; return 0; }

ctl="$(dirname "$0")/../support/simboard.py"
reply() { python3 "$ctl" "$work/ctl" "$@" || fail "board control: $*"; }
shown() { grep -c "unit=3, error, code=$1$2\$" "$out"; }
drain() { ask "zel elog" "node 1 messages:" || fail "zel elog does not answer"; }

# The booth purges: 10 s to go, no error.
reply "purge timer 10" >/dev/null
reply "purge state 1" >/dev/null
send "log o"
send "log d"
send "cfg load hub.cfg"
poll "zel ld" "PurgeStatus" || fail "no PurgeStatus with the hub"
ask "zel PurgeStatus ws" "PurgeTimer" || fail "PurgeStatus does not show its signals"
answer | grep -q "PurgeState *: *1" || fail "purge state not shown: $(answer)"

# ---- the deadline: moved here and told to both other boards
wait_since 0 "Set cfg timeout 130 on STOV" 20 || fail "own deadline not moved"
wait_since 0 "Zel boards found on devnet 1: 60" 60 || fail "the other boards were not found"
wait_since 0 "Set cfg timeout 130 on node 5" 30 || fail "node 5 not told"
wait_since 0 "Set cfg timeout 130 on node 6" 30 || fail "node 6 not told"
# Each board ran the line: its deadline moved by 130 s.
for n in a b; do
  wait_for "$work/$n.out" "CfgDomain : SetTimeout - Old" 10 || fail "node $n: no deadline set by the command"
  grep "CfgDomain : SetTimeout - Old" "$work/$n.out" | grep -q "New 1[23][0-9][0-9][0-9][0-9]\$" ||
    fail "node $n: deadline not about 130 s: $(grep SetTimeout "$work/$n.out")"
done

# ---- purge errors: one sensor, then two
drain
reply "purge err 0x0111" >/dev/null
poll "zel elog" "code=7078, arg1=1" || fail "PurgeNotOK not posted"
drain
[ "$(shown 7075 ', arg1=1, arg2=1')" = 1 ] || fail "Sys1P1 not posted once"
[ "$(shown 7075 ', arg1=2, arg2=1')" = 0 ] || fail "Sys2P1 posted with one sensor"
reply "safety errget 6" | grep -q "^ok 0x0 0x10 " || fail "acknowledge: $(reply "safety errget 6")"
reply "purge bit 9 1" >/dev/null
poll "zel elog" "code=7075, arg1=2, arg2=1" || fail "Sys2P1 not posted with two sensors"
n=0
until reply "safety errget 6" | grep -q "^ok 0x0 0x0 "; do
  n=$((n + 1)); [ $n -le 30 ] || fail "second system's bit not acknowledged: $(reply "safety errget 6")"; sleep 0.1
done

# ---- the protocol server on loopback (started by the start-up)

cat >"$work/client.py" <<'PY'
# Reads and writes "PurgeVar" from a given source address; the main
# computer's client connects and then goes silent.
import sys, time
from qalclient import Client, expect, text, tagged_real
import simboard

port, mc, stranger, ctl = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
READ = [0, 0] + text("PurgeVar") + [3]


def write(client, v):
    """True when the write of v was taken, False when refused."""
    msg = client.exchange([0, 1] + text("PurgeVar") + [3] + tagged_real(v))
    return not msg[0] & 0x80


def mode(m):
    simboard.control(ctl, "mode " + m)
    time.sleep(0.5)   # a few monitor passes


s = Client(port, source=stranger)
mode("manual")
expect(not write(s, 1.0), "manual mode: a stranger's write went through")
s.call(READ)
mode("auto")
expect(write(s, 2.0), "automatic mode: a stranger's write refused")
mode("manual")
expect(not write(s, 3.0), "manual mode again: a stranger's write went through")
s.call(READ)
print("firewall follows the mode")

m = Client(port, source=mc)
m.call(READ)
time.sleep(1.0)
print("main computer connected")
sys.stdout.flush()
time.sleep(6.0)   # silent: the server forgets it after 3 s
print("client done")
PY
run_client "$port" "$mc" "$stranger" "$work/ctl"
cat "$work/client.out"
wait_since 0 "ManualMode (firewall) ON" 1 || fail "the firewall's switch was not logged"
wait_since 0 "ManualMode (firewall) OFF" 1 || fail "the firewall's switch back was not logged"
wait_since 0 "MC online, SW enable close" 5 || fail "main computer online not seen"
wait_since 0 "MC offline, SW enable open" 10 || fail "main computer offline not seen"
ask "zel Safety/StovSw ws" "McCom" || fail "StovSw does not answer"
answer | grep -q "McCom *: *false" || fail "reason 8 not set after the main computer went silent: $(answer)"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: purge supervision, operating mode and main computer"
exit 0
