#!/bin/sh
# The safety outputs of the running zelapp-nalb (board type 23): while a
# reason forbids the software enable (the watchdog counterpart silent, then
# the main computer gone), no write of "Safety/OutPort1" grants it: the bit
# SW_STOV_ENA and the whole word 0x0740 (SW_STOV_ENA, SW_MOTOR_ON,
# SW_FUNC_ON, SW_HV_ON) written from the console, from a telnet session,
# over QAL 0/4 and 0/1 from a trusted sender and from an untrusted sender in
# automatic mode (firewall off) are refused - the shell says why, QAL
# answers error 1 -, the port keeps its word and the enable stays off over
# several hub steps, then comes back by itself when the reason is gone.
# Other bits of the safety outputs are written by the console and trusted
# senders and refused to an untrusted sender, in manual and automatic mode.
# The owner writes of command 1 (1/1, with and without a time, with and
# without a 1/0 ownership request before) of the words 0x41 and 0x01 from a
# trusted sender, with the enable on and off: a word whose SW_STOV_ENA is
# as it stands is written (the port reads it), the other is refused with
# error 1 and the port keeps its word; never an empty answer for a write
# that did not land.
#   $1 path of zelapp-mirt (not used), $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the clients"; exit 0; }
make_work safetyoutputs
port=13370
mport=13371
tport=13372
mc=127.0.0.2
stranger=127.0.0.3

# The hub comes with the first look-up of a name below "Safety"; a variable
# that shows whether the firewall lets an untrusted write through.
cat >"$work/hub.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "FwProbe"
PARAMETER:
-path "Safety/InPort1/LogEnable" -value 0
CFG_END
CFG

start_node "$nalb" nalb ZEL_SIM_BOARD_TYPE=23 ZEL_SIM_BOARD_CTL="$work/ctl" ZEL_QAL_PORT=$port \
  ZEL_QAL_MCAST_PORT=$mport ZEL_QAL_TRUSTED=127.0.0.1,$mc ZEL_MC_ADDRESS=$mc ZEL_TELNET_PORT=$tport

send "log o"
send "log d"
send "cfg load hub.cfg"
poll "zel ld" "Safety/StovSw" || fail "the hub did not come with the first look-up of its name"
enable_is 1 || fail "software enable not granted: output port 1 = $(stov_out1)"

# The console's and a telnet session's writes while reason $1 stands.
shell_cases() {
  w=$(stov_out1)
  ask "zel Safety/OutPort1 ws SW_STOV_ENA 1" \
    "signal 'SW_STOV_ENA' could not be set: SW_STOV_ENA is driven by the software enable (Safety/StovSw) only" ||
    { answer >&2; fail "$1: console write of SW_STOV_ENA not refused with its reason"; }
  ask "zel Safety/OutPort1 ws Value 0x0740" "signal 'Value' could not be set: SW_STOV_ENA" ||
    { answer >&2; fail "$1: console write of the word 0x0740 not refused with its reason"; }
  [ "$(stov_out1)" = "$w" ] || fail "$1: a refused console write changed output port 1: $w -> $(stov_out1)"
}

# The QAL and telnet cases, run by the client with the reason's name; or
# with "mc" the main computer's connection.
cat >"$work/client.py" <<'PY'
import socket, sys, time
from qalclient import Client, expect, text, tagged_real, tagged_number
import simboard

if sys.argv[1] in ("mc", "mc-back"):
    # The main computer connects (one read) and goes silent; or comes back
    # and stays until the enable is granted again.
    mc = Client(int(sys.argv[2]), source=sys.argv[3], timeout=5)
    mc.call([0, 0] + text("FwProbe") + [3])
    if sys.argv[1] == "mc-back":
        deadline = time.time() + 30
        while not int(simboard.control(sys.argv[4], "safety out 1")[0].split()[1], 0) & 0x40:
            expect(time.time() < deadline, "the enable did not come back with the main computer")
            time.sleep(0.5)
            mc.call([0, 0] + text("FwProbe") + [3])
    print("client done")
    sys.exit(0)
if sys.argv[1] == "cmd1":
    # The owner writes of command 1 from the trusted sender, the enable
    # ($4) as it stands.
    port, ctl, enable = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    from qalclient import cstr, tagged_int
    c = Client(port, timeout=5)

    def out1():
        return int(simboard.control(ctl, "safety out 1")[0].split()[1], 0)

    def w(v):
        return list(v.to_bytes(2, "big"))

    r = c.call([0xFF, 3, 4] + text("Safety/OutPort1") + [0x08])   # 258/4: the handle
    h = int.from_bytes(r[cstr(r, 0)[1]:cstr(r, 0)[1] + 2], "big")
    bad = []
    for owned in (False, True):
        if owned:
            msg = c.exchange([1, 0] + w(h) + text("Own"))
            print("1/0 take Safety/OutPort1: %s" % msg.hex())
        for timed in (False, True):
            for value in (0x41, 0x01):
                before = out1()
                expect(before >> 6 & 1 == enable, "enable %d expected, port 1 is 0x%x" % (enable, before))
                msg = c.exchange([1, 1] + w(h) + tagged_int(value) + (w(0) if timed else []))
                code = msg[1] if msg[0] & 0x80 else None
                after = out1()
                lands = value >> 6 & 1 == enable
                ok = (code is None and after == value) if lands else (code == 1 and after == before)
                print("enable %d %-9s 1/1 %-11s 0x%02x: %-8s port 0x%04x -> 0x%04x  %s"
                      % (enable, "owned" if owned else "not owned", "with time" if timed else "direct", value,
                         "error %d" % code if code is not None else "done", before, after,
                         "" if ok else "FAIL (want %s)" % ("done" if lands else "error 1, no change")))
                if not ok:
                    bad.append(value)
                # Back to the word before (its SW_STOV_ENA as it stands).
                c.call([0, 4] + text("Safety/OutPort1") + text("Value") + tagged_int(before))
        if owned:
            c.exchange([1, 0] + w(h))
    expect(not bad, "command 1 answered a write that did not land, or refused one that should")
    print("client done")
    sys.exit(0)
port, tport, stranger, ctl, reason = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]


def out(n):
    return int(simboard.control(ctl, "safety out %d" % n)[0].split()[1], 0)


def mode(m):
    simboard.control(ctl, "mode " + m)
    time.sleep(0.6)   # a few monitor passes


def write(client, body):
    """None when taken, else the error code."""
    msg = client.exchange(body)
    return msg[1] if msg[0] & 0x80 else None


def by_name(port_name, sig, v):
    return [0, 4] + text(port_name) + text(sig) + tagged_real(v)


def by_index(port_name, index, v):
    return [0, 1] + text(port_name) + [index] + tagged_real(v)


trusted = Client(port, timeout=5)
untrusted = Client(port, source=stranger, timeout=5)


def refused_all(who, client):
    for what, body in (("0/4 SW_STOV_ENA", by_name("Safety/OutPort1", "SW_STOV_ENA", 1.0)),
                       ("0/1 SW_STOV_ENA", by_index("Safety/OutPort1", 10, 1.0)),
                       ("0/4 Value 0x0740", by_name("Safety/OutPort1", "Value", 0x0740)),
                       ("0/1 Value 0x0740", by_index("Safety/OutPort1", 3, 0x0740))):
        before = out(1)
        code = write(client, body)
        expect(code == 1, "%s, %s: %s answered %r, not error 1" % (reason, who, what, code))
        expect(out(1) == before, "%s, %s: refused %s changed output port 1: 0x%x -> 0x%x"
               % (reason, who, what, before, out(1)))


def telnet(line, want):
    s = socket.create_connection(("127.0.0.1", tport), timeout=10)
    got = b""
    deadline = time.time() + 20
    sent = False
    while want.encode() not in got and time.time() < deadline:
        if not sent and b">" in got:
            s.sendall(line.encode() + b"\r\n")
            sent = True
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
    s.close()
    expect(want.encode() in got, "%s: telnet '%s' did not answer '%s': %r" % (reason, line, want, got[-300:]))


# Manual mode (firewall on): a trusted sender.
mode("manual")
refused_all("trusted sender", trusted)
telnet("zel Safety/OutPort1 ws SW_STOV_ENA 1",
       "signal 'SW_STOV_ENA' could not be set: SW_STOV_ENA is driven by the software enable")

# Automatic mode: the firewall lets the stranger's writes through...
mode("auto")
deadline = time.time() + 20
while write(untrusted, by_index("FwProbe", 3, 1.0)) is not None:
    expect(time.time() < deadline, "%s: automatic mode: the firewall still refuses an untrusted write" % reason)
    time.sleep(0.2)
# ...but not to the safety outputs.
refused_all("untrusted sender in automatic mode", untrusted)
refused_all("trusted sender in automatic mode", trusted)

# Other bits: trusted senders only, in either mode.
for m in ("auto", "manual"):
    mode(m)
    before = out(2)
    code = write(untrusted, by_name("Safety/OutPort2", "MotOnLamp", 1.0))
    expect(code == 1, "%s, %s mode: untrusted write of MotOnLamp answered %r" % (reason, m, code))
    expect(out(2) == before, "%s, %s mode: refused MotOnLamp write changed port 2" % (reason, m))
    expect(write(trusted, by_name("Safety/OutPort2", "MotOnLamp", 1.0)) is None,
           "%s, %s mode: trusted write of MotOnLamp refused" % (reason, m))
    expect(out(2) & 0x10, "%s, %s mode: MotOnLamp not set by the trusted write" % (reason, m))
    expect(write(trusted, by_name("Safety/OutPort2", "MotOnLamp", 0.0)) is None, "MotOnLamp back to 0")
mode("manual")

# Through several hub steps (250 ms) the enable stays off.
time.sleep(1.2)
expect(not out(1) & 0x40, "%s: SW_STOV_ENA on while the reason stands: 0x%x" % (reason, out(1)))
r = trusted.call([0, 0] + text("Safety/StovSw") + [3])   # signal 3 "Enable"
expect(tagged_number(r, 0)[0] == 0, "%s: Safety/StovSw Enable reads %r" % (reason, tagged_number(r, 0)[0]))
print("client done")
PY

# ---- command 1 with the enable on
run_client cmd1 "$port" "$work/ctl" 1
grep "1/1" "$work/client.out"

# ---- reason 4: the safety micro-controller does not answer the watchdog
board_reply "safety wd never" >/dev/null
enable_is 0 || fail "software enable not withdrawn by a silent watchdog counterpart"
run_client cmd1 "$port" "$work/ctl" 0
grep "1/1" "$work/client.out"
ask "zel Safety/StovSw ws" "   8) ParlCom         : false" || { answer >&2; fail "reason 4 not shown"; }
shell_cases "reason 4"
run_client "$port" "$tport" "$stranger" "$work/ctl" "reason 4"
enable_is 0 || fail "reason 4: the enable came on"
board_reply "safety wd always" >/dev/null
enable_is 1 || fail "reason 4: the enable did not come back when the counterpart answered again"

# ---- reason 8: the main computer went silent
_m=$(lines)
run_client mc "$port" "$mc"
wait_since "$_m" "MC online, SW enable close" 10 || fail "main computer online not seen"
wait_since "$_m" "MC offline, SW enable open" 20 || fail "main computer offline not seen"
enable_is 0 || fail "software enable not withdrawn while the main computer is offline"
ask "zel Safety/StovSw ws" "   9) McCom           : false" || { answer >&2; fail "reason 8 not shown"; }
shell_cases "reason 8"
run_client "$port" "$tport" "$stranger" "$work/ctl" "reason 8"
enable_is 0 || fail "reason 8: the enable came on"
# The main computer back: the enable comes back from its owner.
run_client mc-back "$port" "$mc" "$work/ctl"

# ---- the console still writes the other bits
ask "zel Safety/OutPort2 ws MotOnLamp 1" "Safety/OutPort2 signals:" || fail "console write of MotOnLamp"
answer | grep -q "could not be set" && { answer >&2; fail "console write of MotOnLamp refused"; }
[ $(($(board_reply "safety out 2" | awk '{print $2}') >> 4 & 1)) = 1 ] || fail "MotOnLamp not set from the console"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: safety outputs written by their owners and trusted senders only"
exit 0
