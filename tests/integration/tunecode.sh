#!/bin/sh
# The service code of the high-voltage controller (QUON-02, board type 32)
# and of the RYV board (33) opens their tuning or service parameters for the
# session that gave it, and for no other; no code opens anything while the
# setting is unset. Sessions: the console; trusted QAL clients (127.0.0.1,
# each address and port its own session); a stranger (127.0.0.5, not
# trusted).
#   - setting unset: the codes once built in (6402, 473) open nothing, for
#     the console, a trusted client or the stranger;
#   - ZEL_QUON_SERVICE_CODES=6402,473: the console tunes after giving a
#     code; a trusted client is refused on the console's code and tunes
#     after giving one itself; a second trusted client is refused on the
#     first's code; the stranger's write of the code is refused (error
#     reply), and so are its writes of DisableLim, OpenLoop and
#     MaxDutyCycle; a read of TuneCode shows 1 or 0 for the reader, never
#     the code; 0 closes for the writer alone; a shell line of a client
#     (257/3) acts for that client;
#   - the DSP's controller parameters (quon all) hold only what the sessions
#     that gave the code wrote; neither the log nor a configuration dump
#     holds the code;
#   - RYV with ZEL_RYV_SERVICE_CODE=6402: the stranger can neither give the
#     code nor switch the DSP watchdog off (DisableWD) or change LogSpeed,
#     by name (0/4), by index (0/2) or by a shell line (257/3); nor can a
#     trusted client that gave no code.
# The client prints the attack's figures ("figure: ...").
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work tunecode
port=13020

cat >"$work/hv.cfg" <<'CFG'
ZEL:CFG_2.0::
QUIBCONTROLLER:
-name "Hv1" -type "TamrisWater"
CFG_END
CFG

cat >"$work/client.py" <<'PY'
# Rows: (peer, operation, device, parameter, value, expected). Operations:
# "w" a write by names (0/4), "wi" by the parameter's index (0/2) or
# "shell" by a shell line: expected "ok" or "refused"; "r" a read by
# names (0/3): the value expected. Every row runs; the mismatches are
# listed at the end.
import sys
from qalclient import Client, cstr, tagged, text, tagged_number, tagged_value

port, phase = int(sys.argv[1]), sys.argv[2]
peers = {
    "trusted": Client(port, source="127.0.0.1"),
    "trusted2": Client(port, source="127.0.0.1"),
    "stranger": Client(port, source="127.0.0.5"),
}
ATTACK = [("DisableLim", 1), ("OpenLoop", 1), ("MaxDutyCycle", 100)]

tables = {
    "unset": [
        ("trusted", "w", "Hv1", "TuneCode", 6402, "ok"),
        ("trusted", "w", "Hv1", "DisableLim", 1, "refused"),
        ("trusted", "w", "Hv1", "TuneCode", 473, "ok"),
        ("trusted", "w", "Hv1", "Kp", 2, "refused"),
        ("stranger", "w", "Hv1", "TuneCode", 6402, "refused"),
    ] + [("stranger", "w", "Hv1", n, v, "refused") for n, v in ATTACK] + [
        ("stranger", "r", "Hv1", "TuneCode", None, 0),
    ],
    "set": [
        # The console gave a code: it is not this client's.
        ("trusted", "r", "Hv1", "TuneCode", None, 0),
        ("trusted", "w", "Hv1", "MaxDutyCycle", 60, "refused"),
        ("trusted", "w", "Hv1", "TuneCode", 6402, "ok"),
        ("trusted", "r", "Hv1", "TuneCode", None, 1),
        ("trusted", "w", "Hv1", "Kp", 2, "ok"),
        ("trusted2", "w", "Hv1", "Kp", 3, "refused"),
        ("trusted2", "r", "Hv1", "TuneCode", None, 0),
        ("stranger", "w", "Hv1", "TuneCode", 6402, "refused"),
    ] + [("stranger", "w", "Hv1", n, v, "refused") for n, v in ATTACK] + [
        ("stranger", "r", "Hv1", "TuneCode", None, 0),
        ("trusted", "w", "Hv1", "TuneCode", 0, "ok"),
        ("trusted", "w", "Hv1", "Kp", 4, "refused"),
        ("trusted", "r", "Hv1", "TuneCode", None, 0),
        # A shell line of the client (257/3) acts for the client.
        ("trusted", "shell", "Hv1", "TuneCode", 473, "ok"),
        ("trusted", "w", "Hv1", "Kp", 2, "ok"),
        ("trusted2", "w", "Hv1", "Kp", 5, "refused"),
        ("stranger", "shell", "Hv1", "TuneCode", 473, "refused"),
    ],
    "ryv": [
        ("stranger", "w", "RYV", "TuneCode", 6402, "refused"),
        ("stranger", "w", "RYV", "DisableWD", 1, "refused"),
        ("stranger", "w", "RYV", "LogSpeed", 5, "refused"),
        ("stranger", "wi", "RYV", "DisableWD", 1, "refused"),
        ("stranger", "wi", "RYV", "LogSpeed", 5, "refused"),
        ("stranger", "shell", "RYV", "DisableWD", 1, "refused"),
        ("stranger", "r", "RYV", "TuneCode", None, 0),
        # A trusted client that gave no code.
        ("trusted", "w", "RYV", "DisableWD", 1, "refused"),
        ("trusted", "wi", "RYV", "DisableWD", 1, "refused"),
        ("trusted", "r", "RYV", "TuneCode", None, 0),
    ],
}
# Parameter numbers for the writes by index.
PARAM = {("RYV", "DisableWD"): 7, ("RYV", "LogSpeed"): 10}

def write(peer, dev, name, v):
    msg = peers[peer].exchange([0, 4] + text(dev) + text(name) + tagged_value(v))
    return "refused" if msg[0] & 0x80 else "ok"

def write_index(peer, dev, name, v):
    """0/2 with the parameter's number marked as a parameter (0x80)."""
    msg = peers[peer].exchange([0, 2] + text(dev) + [0x80 | PARAM[(dev, name)]] + tagged_value(v))
    return "refused" if msg[0] & 0x80 else "ok"

def read(peer, dev, name):
    msg = peers[peer].exchange([0, 3] + text(dev) + text(name))
    if msg[0] & 0x80 or len(msg) < 2:
        return None
    return tagged_number(msg[1:], 0)[0]

def shell(peer, dev, name, v):
    """The shell line "zel dev wp name v" over 257/3: ok when its result is 0."""
    msg = peers[peer].exchange([0xFF, 2, 3] + text("zel %s wp %s %s" % (dev, name, v)))
    if msg[0] & 0x80:
        return "refused"
    output, i = cstr(msg, 1)
    return "ok" if tagged(msg, i)[0] == 0 else "refused"

ops = {"w": write, "wi": write_index, "shell": shell, "r": lambda p, d, n, v: read(p, d, n)}
wrong = []
stranger_tuned = 0
for peer, op, dev, name, v, want in tables[phase]:
    got = ops[op](peer, dev, name, v)
    print("%-8s %s %s/%s %s -> %s" % (peer, {"w": "write", "wi": "write by index", "r": "read",
                                            "shell": "shell wp"}[op], dev, name,
                                      "" if v is None else v, got))
    if peer == "stranger" and op != "r" and name != "TuneCode" and got == "ok":
        stranger_tuned += 1
    if peer == "stranger" and op == "r":
        print("figure: %s: the stranger reads TuneCode as %s" % (phase, got))
    if got != want:
        wrong.append("%s %s %s/%s %s: %s, not %s" % (peer, op, dev, name, v, got, want))
attacks = sum(1 for p, o, d, n, v, w in tables[phase] if p == "stranger" and o != "r" and n != "TuneCode")
print("figure: %s: stranger's tuning writes accepted: %d of %d" % (phase, stranger_tuned, attacks))
for w in wrong:
    print("FAIL: " + w)
if not wrong:
    print("client done")
PY

# A console write of Hv1's parameter $1 = $2, expected to be $3 (ok or
# refused): a refused write shows a message, an accepted one the list only.
console_wp() {
  ask "zel $4 wp $1 $2" "$4 params:" || fail "no answer to wp $1 $2"
  if answer | grep -qE "does not exist|error setting|out of range"; then _got=refused; else _got=ok; fi
  echo "console  write $4/$1 $2 -> $_got"
  [ "$_got" = "$3" ] || { answer >&2; fail "console: wp $4 $1 $2 $_got, not $3"; }
}

# The controller words that reached the DSP, from "quon all":
# "OpenLoop maxDutyCycle DisableLim" in hex.
dsp_words() {
  ask "quon all" "DisableLim" || fail "no quon all"
  answer | sed -n '/ControllerParamReqTelegram/,/ControllerParamRecTelegram/p' |
    sed -n 's/.*OpenLoop *\([0-9a-f]*\) *maxDutyCycle *\([0-9a-f]*\) *DisableLim *\([0-9a-f]*\).*/\1 \2 \3/p' | head -1
}

start_hv() {
  _phase=$1
  shift
  kill_program
  start_node "$mirt" "hv-$_phase" ZEL_SIM_BOARD_TYPE=32 ZEL_SIM_MACID=5 ZEL_QAL_PORT=$port "$@"
  send "log o"
  send "startqalserver"
  wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "server not online"
  ask "cfg load hv.cfg" "created 1 item(s)" 100 || fail "controller not made"
}

client_phase() {
  _support=$(cd "$(dirname "$0")/../support" && pwd)
  _tools=$(cd "$(dirname "$0")/../../tools" && pwd)
  PYTHONPATH="$_support:$_tools" python3 "$work/client.py" "$port" "$1" >"$work/client-$1.out" 2>&1
  cat "$work/client-$1.out"
  grep -q "client done" "$work/client-$1.out" || fail "client ($1)"
}

# ---- setting unset: no code opens
unset ZEL_QUON_SERVICE_CODES ZEL_RYV_SERVICE_CODE 2>/dev/null
start_hv unset
console_wp TuneCode 6402 ok Hv1
console_wp DisableLim 1 refused Hv1
client_phase unset
[ "$(dsp_words)" = "0000 002d 0000" ] || fail "unset: the DSP got tuning words: $(dsp_words)"

# ---- setting set
start_hv set ZEL_QUON_SERVICE_CODES=6402,473
console_wp DisableLim 1 refused Hv1
console_wp TuneCode 473 ok Hv1
ask "zel Hv1 wp" "  45) TuneCode    : 1" || { answer >&2; fail "the console does not read its opening as 1"; }
answer | grep -qE "TuneCode *: *(473|6402)" && fail "the code is shown"
console_wp MaxDutyCycle 50 ok Hv1
# A dump keeps the parameters, never the code (nor what a read shows of it).
ask "cfg dump ZEL" "CFG_END" || fail "no dump"
answer | grep -qF 'Hv1/MaxDutyCycle' || { answer >&2; fail "the dump lacks MaxDutyCycle"; }
answer | grep -qF 'Hv1/TuneCode' && { answer >&2; fail "the dump holds TuneCode"; }
client_phase set
# The console's opening outlives the clients' codes and their closing.
console_wp MaxDutyCycle 55 ok Hv1
words=$(dsp_words)
echo "figure: set: the DSP holds OpenLoop MaxDutyCycle DisableLim = $words (hex)"
[ "$words" = "0000 0037 0000" ] || fail "set: the DSP got the stranger's words: $words"
ask "quon all" "Kp  2.000" || fail "set: the trusted client's Kp did not reach the DSP"
console_wp TuneCode 0 ok Hv1
console_wp MaxDutyCycle 56 refused Hv1
grep -qE "TuneCode\) = (473|6402|0)( |$)" "$out" && fail "the code is logged"

# ---- RYV: the stranger cannot switch the DSP watchdog off
kill_program
start_node "$mirt" ryv ZEL_SIM_BOARD_TYPE=33 ZEL_SIM_MACID=5 ZEL_QAL_PORT=$port ZEL_RYV_SERVICE_CODE=6402
send "log o"
send "startqalserver"
wait_for "$out" "qal-svr (lan1:127.0.0.1) : online" 20 alive || fail "ryv: server not online"
# The board device comes with the first channel device configured.
cat >"$work/ryv.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "PressSet" -unit 1
CONNECTION:
-from "PressSet" -to "RYV/IP1:SetPoint"
CFG_END
CFG
ask "cfg load ryv.cfg" "created" 100 || fail "ryv: configuration not loaded"
ask "zel ld" " -RYV" || { answer >&2; fail "ryv: no board device"; }
# The board device switches the DSP watchdog off when it is made and on at
# its first supervision pass (a check period later): the attack starts
# once the watchdog is on, so that DisableWD at the end shows what the
# attack did. The console opens the service parameters to see it and
# closes them again.
console_wp TuneCode 6402 ok RYV
poll "zel RYV wp" "   7) DisableWD   : off" 50 || fail "ryv: the first supervision pass did not switch the watchdog on"
console_wp TuneCode 0 ok RYV
ask "zel RYV wp" "   6) TuneCode    : 0" || { answer >&2; fail "ryv: the console does not read its closing as 0"; }
answer | grep -qF ") DisableWD" && { answer >&2; fail "ryv: 0 did not close the service parameters for the console"; }
client_phase ryv
console_wp TuneCode 6402 ok RYV
ask "zel RYV wp" "  11) RegInterval :" || { answer >&2; fail "ryv: the service parameters not readable for the console"; }
echo "figure: ryv: $(answer | grep -F ") DisableWD")"
answer | grep -qE "^ +7\) DisableWD +: off" || { answer >&2; fail "ryv: a session without the code switched the watchdog off"; }
answer | grep -qE "^ +10\) LogSpeed +: 0$" || { answer >&2; fail "ryv: a session without the code changed LogSpeed"; }

kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: the service codes open tuning for the session that gave them, and only with a setting"
exit 0
