#!/usr/bin/env bash
# Texts from a configuration file in the events and log records of the
# running program, wherever they are shown. Each file loaded holds a
# number's value "8 ESC ] 0 ; X BEL ESC [ 2 J" (on a terminal: a new window
# title and a cleared screen), one with a C1 CSI in UTF-8 (C2 9B), SOH,
# DEL and bytes that are no UTF-8 (80, FF, C0), and a file name of an
# ELOGCATCHER with the first one's bytes, which its log line quotes. Every
# such byte shows as "\xHH" (escape_text):
#   - the events 3006 in "zel elog" on the console, in a telnet session and
#     through a QAL shell line (257/3);
#   - the events and the log line in "log o" on the console and in
#     internal.log ("log f");
#   - the log line in the log multicast and in the start-up log (257/4);
#     the events there carry the value's bytes as posted, the data a peer
#     reads (every printer of this system escapes them).
# Neither the console nor the telnet session nor internal.log gets a
# control byte (beyond line ends and the prompt's SUB) or a byte above 7E.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }
make_work elogtexts
demo=$(cd "$(dirname "$0")/../../demo" && pwd)
cp -r "$demo/." "$work/"
tport=$((20000 + $$ % 20000))
qport=$((tport + 1))
reader=""

cleanup_more() {
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  exec 4<&- 2>/dev/null
}

# Configuration file $1.cfg: devices $1a and $1b with the two values, an
# event catcher $1c watching the file with the first one's bytes.
bad_cfg() {
  printf 'ZEL:CFG_2.0::\nVARIABLEDEVICE:\n-name "%sa" -unit 8\033]0;X\007\033[2J\n' "$1" >"$work/$1.cfg"
  printf 'VARIABLEDEVICE:\n-name "%sb" -unit 8\302\23331m\001\177\200\377\300\n' "$1" >>"$work/$1.cfg"
  printf 'ELOGCATCHER:\n-name "%sc" -use_file "w\033]0;X\007\033[2J"\nCFG_END\n' "$1" >>"$work/$1.cfg"
}
bad_cfg B1
bad_cfg B2
bad_cfg B3
value1='arg3=8\x1B]0;X\x07\x1B[2J, arg4='
value2='arg3=8\xC2\x9B31m\x01\x7F\x80\xFF\xC0, arg4='
logline="failed to watch 'w\\x1B]0;X\\x07\\x1B[2J'"
# Bytes no display of a record may hold: controls but TAB, LF, CR and the
# prompt's SUB; DEL and above.
raw=$(printf '[\001-\010\013\014\016-\031\033-\037\177-\377]')
no_raw() { ! LC_ALL=C grep -q "$raw" "$1"; }

start_node "$mirt" mirt ZEL_QAL_PORT=$qport ZEL_TELNET_PORT=$tport
ask "log o" "- log display is ON" || fail "log o: $(answer)"
ask "log f" "- log to file is ON" || fail "log f: $(answer)"

# ---- the console
ask "cfg load B1.cfg" "loading config file 'B1.cfg' ->" 300 || fail "no answer to the load"
ask "zel elog" "\$0" || fail "no event log"
answer | grep -qF "code=3006, arg1=Trailing characters ignored, arg2=unit, $value1" ||
  fail "console: event 3006 of the first value not escaped: $(answer | cat -v)"
answer | grep -qF "code=3006, arg1=Trailing characters ignored, arg2=unit, $value2" ||
  fail "console: event 3006 of the second value not escaped: $(answer | cat -v)"
wait_for "$out" "(e) B1c : $logline" 10 || fail "log o: the log line not escaped: $(cat -v "$out")"
wait_for "$out" "{arg3:8\\xC2\\x9B31m\\x01\\x7F\\x80\\xFF\\xC0}" 10 || fail "log o: the event not escaped"

# ---- a telnet session
i=0
until exec 4<>"/dev/tcp/127.0.0.1/$tport"; do
  i=$((i + 1))
  [ "$i" -lt 200 ] || fail "no telnet server on port $tport"
  sleep 0.1
done 2>/dev/null
cat <&4 >"$work/telnet.txt" &
reader=$!
wait_for "$work/telnet.txt" "63>" 20 || fail "no telnet prompt"
printf 'cfg load B2.cfg\r\n' >&4
wait_for "$work/telnet.txt" "loading config file 'B2.cfg' ->" 60 || fail "telnet: no answer to the load"
printf 'zel elog\r\n' >&4
wait_for "$work/telnet.txt" "arg2=unit, $value2" 10 ||
  fail "telnet: event 3006 of the second value not escaped: $(cat -v "$work/telnet.txt")"
grep -qF "arg2=unit, $value1" "$work/telnet.txt" || fail "telnet: event 3006 of the first value not escaped"
no_raw "$work/telnet.txt" || fail "telnet: a control byte reached the client: $(cat -v "$work/telnet.txt")"

# ---- a QAL client: shell lines, the log multicast, the start-up log
cat >"$work/client.py" <<'PY'
import socket, sys, time
from qalclient import Client, expect, join_group, text

client = Client(int(sys.argv[1]), timeout=20)
group = join_group(12277, 0.05)
server = client.server
logline, value1, value2 = (a.encode() for a in sys.argv[2:5])
RAW = set(range(0, 32)) - {9, 10, 13} | set(range(127, 256))

def shell(line):
    """The output of a shell line (bytes)."""
    reply = client.call([0xFF, 2, 3] + text(line))
    return reply[:reply.index(0)]

# The load through a shell line, and the node's kind-2 telegrams meanwhile.
expect(b"loading config file 'B3.cfg' ->" in shell("cfg load B3.cfg"), "no answer to the load")
tele = []
end = time.time() + 2
while time.time() < end and not (any(b"failed to watch" in t for t in tele) and
                                  sum(b"Trailing characters ignored" in t for t in tele) >= 2):
    try:
        data, peer = group.recvfrom(4096)
    except socket.timeout:
        continue
    if peer[1] == server[1] and len(data) > 2 and data[0] == 2:
        tele.append(data[:-2])
lines = [t for t in tele if b"failed to watch" in t]
expect(lines, "no log line of the event catcher in the log multicast: %r" % tele)
expect(logline + b"\0" in lines[0], "log multicast: the log line not escaped: %r" % lines[0])
events = [t for t in tele if b"Trailing characters ignored" in t]
expect(any(b"s8\x1b]0;X\x07\x1b[2J\0" in t for t in events),
       "log multicast: the first value not as posted: %r" % events)
expect(any(b"s8\xc2\x9b31m\x01\x7f\x80\xff\xc0\0" in t for t in events),
       "log multicast: the second value not as posted: %r" % events)

# "zel elog" through a shell line.
out = shell("zel elog")
expect(value1 in out and value2 in out, "257/3 zel elog: the values not escaped: %r" % out)
expect(not RAW & set(out), "257/3 zel elog: a control byte in the output: %r" % out)

# The start-up log: the log line escaped.
log = client.call([0xFF, 2, 4])
at = log.find(b"failed to watch")
expect(at >= 0, "no log line of the event catcher in the start-up log: %r" % log)
expect(log[at:log.index(0, at) + 1] == logline + b"\0", "257/4: the log line not escaped: %r" % log[at:at + 60])
print("client done")
PY
run_client "$qport" "$logline" "$value1" "$value2"

# ---- the console's whole output and internal.log
wait_for "$work/internal.log" "(e) B3c : $logline" 10 || fail "internal.log: the log line not escaped"
grep -qF "{arg3:8\\x1B]0;X\\x07\\x1B[2J}" "$work/internal.log" || fail "internal.log: the event not escaped"
no_raw "$work/internal.log" || fail "internal.log holds a control byte: $(cat -v "$work/internal.log")"
no_raw "$out" || fail "a control byte reached the console: $(LC_ALL=C grep -n "$raw" "$out" | cat -v)"
echo "PASS: texts from a configuration file are shown escaped in every listing of events and log records"
exit 0
