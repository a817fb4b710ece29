#!/usr/bin/env bash
# The telnet shell of zelapp-mirt on the simulated board, reached with bash's
# own TCP client (/dev/tcp) on 127.0.0.1: welcome banner, a command line and
# its framing, lines ended as a telnet client in line mode ends them (CR LF,
# CR NUL; one result and one prompt each), Ctrl-C (the line typed so far
# dropped, a fresh prompt at once; on the console too), then the
# maintenance password:
# three wrong answers close the connection, the right one opens the shell;
# the node offers its echo (IAC WILL ECHO) before the question, so that a
# telnet client stops echoing the password, and withdraws it (IAC WONT
# ECHO) once the client agreed and the password was given.
#   $1 path of zelapp-mirt (the second argument, zelapp-nalb, is not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"

make_work telnet
reader=""
port=$((20000 + $$ % 20000))
# Password "zeltest".
hash=pbkdf2-sha256:1000:7a656c73616c7431:149ee69d0ad2a96090597539b683037e0b4096205474c1eb6633eaf642761857

cleanup_more() {
  [ -n "$reader" ] && kill "$reader" 2>/dev/null
  exec 4<&- 2>/dev/null
}

fail() {
  echo "FAIL: $*" >&2
  show_cat=-v show_files "$work"/*.out "$work"/*.err "$work"/client*
  exit 1
}


# Opens a client connection on descriptor 4 (retrying for up to 20 s while
# the server comes up); everything it receives goes to file $1.
connect() {
  local i=0
  until exec 4<>"/dev/tcp/127.0.0.1/$port"; do
    kill -0 "$pid" 2>/dev/null || fail "program ended"
    i=$((i + 1))
    [ "$i" -lt 200 ] || fail "no telnet server on port $port"
    sleep 0.1
  done 2>/dev/null
  : >"$1"
  cat <&4 >"$1" &
  reader=$!
}

disconnect() {
  exec 4<&- 4>&-
  kill "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null
  reader=""
}

# True when the reader of the connection has ended (the server closed it).
closed_within() {
  local i=0
  while [ "$i" -lt "$(($1 * 10))" ]; do
    kill -0 "$reader" 2>/dev/null || return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}

# --- without a password: banner, command, framing
start_node "$mirt" mirt ZEL_TELNET_PORT=$port
connect "$work/client1"
wait_for "$work/client1" "63>" 20 || fail "no prompt"
grep -qF "     Welcome to the ZEL application version 4.60.4" "$work/client1" || fail "no welcome line"
printf 'zznotacommand\n' >&4
wait_for "$work/client1" "Unknown command: 'zznotacommand'." 10 || fail "command not run"
# Result line, then the prompt with SUB.
wait_for "$work/client1" "\$1" 10 || fail "no result line"
sleep 0.5
[ "$(tail -c 4 "$work/client1" | od -An -tx1 | tr -d ' \n')" = 36333e1a ] || fail "last prompt is not \"63>\" and SUB"
# CR LF, CR LF in two segments and CR NUL each end one line; the last line
# (LF alone) comes after all that they could have caused.
mark=$(wc -c <"$work/client1")
printf 'zzcrlf\r\n' >&4
printf 'zzsplit\r' >&4
sleep 0.3
printf '\nzzcrnul\r\0' >&4
printf 'zzlast\n' >&4
wait_for "$work/client1" "Unknown command: 'zzlast'." 10 || fail "lines ended by CR LF or CR NUL not run"
i=0
until [ "$(tail -c 4 "$work/client1" | od -An -tx1 | tr -d ' \n')" = 36333e1a ]; do
  i=$((i + 1))
  [ "$i" -le 100 ] || fail "no prompt after the last line"
  sleep 0.1
done
after=$(tail -c +"$((mark + 1))" "$work/client1")
for cmd in zzcrlf zzsplit zzcrnul; do
  printf '%s' "$after" | grep -qF "Unknown command: '$cmd'." || fail "line $cmd not run as typed"
done
[ "$(printf '%s' "$after" | grep -o '63>' | wc -l)" -eq 4 ] || fail "not one prompt per line: $(printf '%s' "$after" | od -c)"
# Ctrl-C typed by a client in character mode drops the line typed so far
# and shows a fresh prompt at once, before any line end; what is typed
# after it is a line of its own.
mark=$(wc -c <"$work/client1")
printf 'zzhalf\003' >&4
i=0
until tail -c +"$((mark + 1))" "$work/client1" | grep -qF '63>'; do
  i=$((i + 1))
  [ "$i" -le 100 ] || fail "no fresh prompt after Ctrl-C: $(tail -c +"$((mark + 1))" "$work/client1" | od -c)"
  sleep 0.1
done
printf 'ver\r\n' >&4
wait_for "$work/client1" "ZEL version" 10 || fail "the line after Ctrl-C did not run"
sleep 0.3
grep -q "Unknown command" <(tail -c +"$((mark + 1))" "$work/client1") &&
  fail "a piece of the interrupted line ran: $(tail -c +"$((mark + 1))" "$work/client1" | od -c)"
disconnect
# The same on the console: the line before Ctrl-C is dropped.
lines_before=$(lines)
printf 'zzgone\003ver\n' >&3
wait_since "$lines_before" "ZEL version" 10 || fail "the console did not run the line after Ctrl-C: $(since "$lines_before" | od -c)"
since "$lines_before" | grep -q "Unknown command" && fail "the console ran a piece of the interrupted line: $(since "$lines_before")"
kill_program

# --- with a password: three wrong answers, then the right one
start_node "$mirt" mirt ZEL_TELNET_PORT=$port ZEL_TELNET_PASSWORD_HASH=$hash
# The offer of the echo, then the question (hex).
asked=fffb0150617373776f72643a20
connect "$work/client2"
wait_for "$work/client2" "Password: " 20 || fail "no password question"
[ "$(head -c 13 "$work/client2" | od -An -tx1 | tr -d ' \n')" = $asked ] ||
  fail "no offer of the echo before the password question: $(od -c "$work/client2")"
for answer in wrong1 wrong2 wrong3; do
  printf '%s\n' "$answer" >&4
  sleep 0.3
done
closed_within 20 || fail "connection not closed after three wrong passwords"
[ "$(grep -c 'Login incorrect' "$work/client2")" -eq 3 ] || fail "expected three refusals"
grep -qF "Welcome" "$work/client2" && fail "banner shown without login"
disconnect

connect "$work/client3"
wait_for "$work/client3" "Password: " 20 || fail "no password question (second client)"
# As a telnet client: DO ECHO agrees to the offer.
printf '\377\375\001zeltest\n' >&4
wait_for "$work/client3" "63>" 20 || fail "no prompt after the right password"
grep -qF "zeltest" "$work/client3" && fail "password echoed"
grep -qF "Welcome to the ZEL application" "$work/client3" || fail "no banner after login"
# The offer withdrawn (IAC WONT ECHO) before the banner.
[ "$(head -c 18 "$work/client3" | od -An -tx1 | tr -d ' \n')" = ${asked}fffc010d0a ] ||
  fail "the offer of the echo not withdrawn after the login: $(od -c "$work/client3" | head -5)"
disconnect
kill_program

echo "PASS: telnet shell of zelapp-mirt"
exit 0
