#!/bin/sh
# A write is either done or refused, on the demo node (actuator Atom2 on the
# analog output Anout2, range 0..10 V; the connection FlowTarget -> Flow1):
#   - shell: "zel Atom2 ws SetPoint -3 0" is refused ("could not be set")
#     and Atom2 and Anout2 keep 4 V; 12 is clamped to 10 and the shell says
#     so ("clamped to 10.00 ...");
#   - QAL: 0/1 and 0/4 writes of -3 get an error reply and the next read
#     gives 10 still;
#   - connections: FlowTarget takes -3 (its own range is wide), the
#     connection hands it to Flow1, whose range refuses it: Flow1 keeps 5.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work writes
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
port=12694
mport=12683

# The value a shell listing shows for signal line "$2" of "zel $1 ws".
shown() {
  _m=$(lines)
  send "zel $1 ws"
  wait_since "$_m" "$1 signals:" || return 1
  sleep 0.3
  since "$_m" | sed -n "/$2 *:/{s/.*: *//;s/ *$//;p;q}"
}

start_node "$mirt" mirt ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_BIND=127.0.0.1
grep -qF "loading config file 'zel.cfg' -> created 8 item(s)" "$out" ||
  fail "start-up file did not load the demo configuration"
# The device list the README's first steps show: the board's devices and the
# configured ones, with the second DeviceNet network's "can2", 13 in all.
ask "zel ld" "totally:" || fail "no device list"
for d in Flow1 FlowTarget Atom2 AtomLimit Digout4 can2; do
  answer | grep -qE -- "-$d( |\$)" || fail "zel ld does not list $d: $(answer)"
done
answer | grep -qx "totally: 13" || fail "zel ld: $(answer | grep totally)"

# ---- shell
ask "zel Atom2 ws SetPoint 4 0" "Atom2 signals:" || fail "no answer to ws 4"
answer | grep -q "could not be set\|clamped" && { answer >&2; fail "ws 4 not written plainly"; }
poll "zel Anout2 ws" "   3) SetPoint        : 4.00 volt " 25 || fail "Anout2 did not take 4 V"

ask "zel Atom2 ws SetPoint -3 0" "signal 'SetPoint' could not be set" || { answer >&2; fail "ws -3 not refused"; }
sleep 0.5
[ "$(shown Anout2 "3) SetPoint")" = "4.00 volt" ] || fail "refused ws -3 changed Anout2"
case "$(shown Atom2 "3) SetPoint")" in
  4.00*) ;;
  *) fail "refused ws -3 changed Atom2's set point" ;;
esac

ask "zel Atom2 ws SetPoint 12 0" "signal 'SetPoint' clamped to 10.00" || { answer >&2; fail "ws 12 not said clamped"; }
answer | grep -q "could not be set" && fail "clamped write reported as refused"
poll "zel Anout2 ws" "   3) SetPoint        : 10.00 volt " 25 || fail "Anout2 did not take the clamped 10 V"

# ---- connection: FlowTarget drives Flow1's set point
ask "zel FlowTarget ws SetPoint 5 0" "FlowTarget signals:" || fail "no answer to FlowTarget 5"
poll "zel Flow1 ws" "   3) SetPoint        : 5.00" 25 || fail "Flow1 did not follow FlowTarget to 5"

# ---- QAL
cat >"$work/client.py" <<'PY'
import sys, time
from qalclient import Client, expect, tagged_number, tagged_real, text

client = Client(int(sys.argv[1]), timeout=5)

def read(dev, index):
    r = client.call([0, 0] + text(dev) + [index])
    expect(len(r) > 0, "0/0 of %s/%d without a value" % (dev, index))
    return tagged_number(r, 0)[0]

before = read("Atom2", 3)
expect(abs(before - 10.0) < 1e-6, "Atom2 reads %r before the QAL writes" % before)
for body in ([0, 1] + text("Atom2") + [3] + tagged_real(-3.0),
             [0, 4] + text("Atom2") + text("SetPoint") + tagged_real(-3.0)):
    client.refused(body)
    time.sleep(0.3)
    after = read("Atom2", 3)
    expect(abs(after - 10.0) < 1e-6, "refused QAL write changed Atom2 to %r" % after)
    out = read("Anout2", 3)
    expect(abs(out - 10.0) < 1e-6, "refused QAL write changed Anout2 to %r" % out)

# A value the source takes and the connection's target refuses: Flow1
# keeps its set point.
client.call([0, 1] + text("FlowTarget") + [3] + tagged_real(-3.0))
time.sleep(0.5)
expect(abs(read("FlowTarget", 3) + 3.0) < 1e-6, "FlowTarget did not take -3")
flow = read("Flow1", 3)
expect(abs(flow - 5.0) < 1e-6, "Flow1 changed to %r by a value its range refuses" % flow)
print("client done")
PY
run_client "$port"
echo "PASS: refused writes change nothing on the shell, QAL and connection paths; clamping is said"
exit 0
