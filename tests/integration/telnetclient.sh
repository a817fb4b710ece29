#!/bin/sh
# The telnet shell of zelapp-mirt with the stock telnet client, typed at on
# a terminal as a person does, in both of its modes:
# - "telnet 127.0.0.1" (port 23): the client offers its options when it
#   connects; the node refuses them all and the session stays clean;
# - "telnet 127.0.0.1 23" (a port named): the client offers nothing.
# In each: a clean first prompt after the banner, "ver" and "rtc" run,
# "abc" Ctrl-C "rtc" drops "abc" and shows rtc's answer (the client hides
# the output after Ctrl-C until the node answers its timing mark), and
# Ctrl-D on an empty line ends the session.
# Then with a maintenance password, in both modes: neither a wrong password
# nor the right one shows on the user's screen as it is typed (the node
# offers its echo while its terminal does not echo, so the client stops
# echoing), also when typed ahead after one or two refusals, before the
# next question; the login works, and after it a line typed shows as it
# does without a password (the client echoes it again) and runs. Twenty
# sessions that type the password at once, as the client connects, get no
# byte of it back from the node.
#   $1 path of zelapp-mirt (the second argument, zelapp-nalb, is not used)
# The script runs in a network namespace of its own (made here when it was
# started outside one), where the node has port 23 to itself.
set -u
if [ "${ZEL_TELNETCLIENT_NS:-}" != 1 ]; then
  # As root a network namespace; otherwise one in a user namespace of its own.
  for _how in -n -rn; do
    if unshare $_how true 2>/dev/null; then
      exec env ZEL_TELNETCLIENT_NS=1 unshare $_how sh "$0" "$@"
    fi
  done
  echo "SKIP: no network namespace of its own for port 23"
  exit 0
fi
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the terminal"; exit 0; }
client=$(command -v telnet) || fail "no telnet client (./test.sh installs the package telnet)"
user="python3 $(dirname "$0")/../support/telnetuser.py"
make_work telnetclient
ip link set lo up || fail "loopback"

# The user's session: $1 the transcript, then the client's arguments.
session() {
  _t=$1
  shift
  $user "$_t" \
    're:\*[\r\n]+63>\x1a' \
    'type:ver\r' 'expect:ZEL version' 'expect:$0\r\n63>\x1a' \
    'type:rtc\r' 're:UTC [0-9]{4}-[0-9]{2}-[0-9]{2} ' 'expect:$0\r\n63>\x1a' \
    'type:abc' 'type:\x03' 'expect:63>\x1a' \
    'type:rtc\r' 're:UTC [0-9]{4}-[0-9]{2}-[0-9]{2} ' 'expect:$0\r\n63>\x1a' \
    'type:\x04' 'expect:Connection closed by foreign host.' 'ended' \
    -- "$client" "$@" 2>"$_t.err"
  _rc=$?
  _why=""
  [ "$_rc" = 0 ] || _why="the session went wrong"
  grep -aq "Unknown command" "$_t" && _why="a line ran with what it should not hold"
  [ -z "$_why" ] && return 0
  show_cat=-v show_files "$_t.err" "$_t"
  fail "'telnet $*': $_why (transcript above)"
}

# The user's login with the password "zeltest", wrong tries first; then as
# in session. $1 the transcript, $2 how the password comes: "ahead1" or
# "ahead2", typed 0.2 s after the first or the second wrong try was refused,
# before the next question comes (the second wrong try is typed at its
# question); then the client's arguments.
login_session() {
  _t=$1
  _how=$2
  shift 2
  _args="$*"
  case $_how in
    ahead1) set -- 'type:wrongpw\r' 'expect:Login incorrect\r\n' 'pause:0.2' 'type:zeltest\r' ;;
    ahead2) set -- 'type:wrongpw\r' 'expect:Login incorrect\r\n' 'expect:Password: ' \
      'type:wrong2pw\r' 'expect:Login incorrect\r\n' 'pause:0.2' 'type:zeltest\r' ;;
  esac
  $user "$_t" 'expect:Password: ' "$@" \
    're:\*[\r\n]+63>\x1a' \
    'type:ver\r' 'expect:ver\r\nver\r\n' 'expect:ZEL version' 'expect:$0\r\n63>\x1a' \
    'type:rtc\r' 'expect:rtc\r\nrtc\r\n' 're:UTC [0-9]{4}-[0-9]{2}-[0-9]{2} ' 'expect:$0\r\n63>\x1a' \
    'type:\x04' 'expect:Connection closed by foreign host.' 'ended' \
    -- "$client" $_args 2>"$_t.err"
  _rc=$?
  _why=""
  [ "$_rc" = 0 ] || _why="the session went wrong"
  grep -aq "Unknown command" "$_t" && _why="a line ran with what it should not hold"
  grep -aq "wrongpw" "$_t" && _why="the wrong password shows on the user's screen"
  grep -aq "wrong2pw" "$_t" && _why="the second wrong password shows on the user's screen"
  grep -aq "zeltest" "$_t" && _why="the password shows on the user's screen"
  [ -z "$_why" ] && return 0
  show_cat=-v show_files "$_t.err" "$_t"
  fail "'telnet $_args' with a password ($_how): $_why (transcript above)"
}

wait_port() {
  python3 -c '
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", 23), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)' || fail "no telnet server on port 23"
}

start_node "$mirt" mirt ZEL_TELNET_PORT=23
wait_port
session "$work/negotiating" 127.0.0.1
session "$work/linemode" 127.0.0.1 23
kill_program

# Password "zeltest".
hash=pbkdf2-sha256:1000:7a656c73616c7431:149ee69d0ad2a96090597539b683037e0b4096205474c1eb6633eaf642761857
start_node "$mirt" mirt ZEL_TELNET_PORT=23 ZEL_TELNET_PASSWORD_HASH=$hash
wait_port
login_session "$work/negotiating-login" ahead1 127.0.0.1
login_session "$work/linemode-login" ahead2 127.0.0.1 23
# Twenty sessions, ten in each mode, with the password typed and Enter
# pressed as soon as the client says it is connected, before the question
# comes: the node sends back no byte of it (the client's own echo of what
# was typed before the offer of the echo came is the client's). A relay on
# 127.0.0.2, port 23, records what the node sends.
ahead="python3 $(dirname "$0")/../support/telnetahead.py"
$ahead stock 10 23 zeltest 127.0.0.2 >"$work/at-once-negotiating" 2>&1 ||
  fail "'telnet 127.0.0.2': a password typed at once was echoed or not taken: $(cat "$work/at-once-negotiating")"
$ahead stock 10 23 zeltest 127.0.0.2 23 >"$work/at-once-linemode" 2>&1 ||
  fail "'telnet 127.0.0.2 23': a password typed at once was echoed or not taken: $(cat "$work/at-once-linemode")"
kill_program

echo "PASS: the stock telnet client in both of its modes, with and without a password"
exit 0
