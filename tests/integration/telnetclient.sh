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

start_node "$mirt" mirt ZEL_TELNET_PORT=23
python3 -c '
import socket, sys, time
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", 23), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.1)
sys.exit(1)' || fail "no telnet server on port 23"

session "$work/negotiating" 127.0.0.1
session "$work/linemode" 127.0.0.1 23
kill_program

echo "PASS: the stock telnet client in both of its modes"
exit 0
