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
# ECHO) once the client agreed and the login ended; a password typed ahead
# after a refusal, before the next question, shows nowhere, nor does one
# sent at once on connecting (20 clients).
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
# The offer withdrawn (IAC WONT ECHO) once the login ended, before the
# banner: before or after the line end that follows the password, as the
# relay reads it before or after the echo came back.
case "$(head -c 18 "$work/client3" | od -An -tx1 | tr -d ' \n')" in
  ${asked}0d0afffc01 | ${asked}fffc010d0a) ;;
  *) fail "the offer of the echo not withdrawn after the login: $(od -c "$work/client3" | head -5)" ;;
esac
disconnect

# A password typed ahead during the pause after a refusal, before the next
# question, shows nowhere: the terminal's echo stays off from the first
# question until the login ends, and the offer of the echo stays made.
# Each case: what the client sends ("say:TEXT" as printf takes it,
# "refused:N" waits for the N-th refusal, "asked:N" for the N-th question,
# "pause:S"), then what it receives up to the banner (hex), and the
# failures before the offer is withdrawn ("-": never, the client did not
# agree to it). The withdrawal comes once the login ended, anywhere from
# the last refusal to the banner: the relay may read the last question
# only after that.
nl=" 0d 0a"
q=" 50 61 73 73 77 6f 72 64 3a 20"              # "Password: "
no=" 4c 6f 67 69 6e 20 69 6e 63 6f 72 72 65 63 74" # "Login incorrect"
wont=" ff fc 01"
typeahead_cases="
one-failure-telnet|say:\377\375\001wrong1\n refused:1 pause:0.2 say:zeltest\n| ff fb 01${q}${nl}${no}${nl}${q}${nl}|1
two-failures-raw|say:wrong1\n asked:2 say:wrong2\n refused:2 pause:0.2 say:zeltest\n| ff fb 01${q}${nl}${no}${nl}${q}${nl}${no}${nl}${q}${nl}|-
"
count_in() { grep -aoF -- "$2" "$1" 2>/dev/null | wc -l; }
wait_count() {
  _i=0
  until [ "$(count_in "$1" "$2")" -ge "$3" ]; do
    _i=$((_i + 1))
    [ "$_i" -le 200 ] || return 1
    sleep 0.1
  done
}
while IFS='|' read -r name steps want withdrawn; do
  [ -n "$name" ] || continue
  f="$work/client-$name"
  connect "$f"
  wait_for "$f" "Password: " 20 || fail "$name: no password question"
  for step in $steps; do
    arg=${step#*:}
    case $step in
      say:*) printf "$arg" >&4 ;;
      refused:*) wait_count "$f" "Login incorrect" "$arg" || fail "$name: no refusal $arg: $(od -c "$f")" ;;
      asked:*) wait_count "$f" "Password: " "$arg" || fail "$name: no question $arg: $(od -c "$f")" ;;
      pause:*) sleep "$arg" ;;
    esac
  done
  wait_for "$f" "63>" 20 || fail "$name: no prompt after the password typed ahead: $(od -c "$f")"
  for pw in wrong1 wrong2 zeltest; do
    grep -aqF "$pw" "$f" && fail "$name: '$pw' shown to the client: $(od -c "$f")"
  done
  # What came before the banner's first star, in hex.
  got=$(od -An -tx1 -v "$f" | tr -s ' \n' '  ')
  got=" ${got# }"
  got=${got%% 2a *}
  before=${got%%$wont*}
  if [ "$withdrawn" = - ]; then
    [ "$before" = "$got" ] || fail "$name: the offer of the echo withdrawn: $got"
  else
    [ "$before" != "$got" ] || fail "$name: the offer of the echo not withdrawn before the banner: $got"
    [ "$(printf '%s' "$before" | grep -o "$no" | wc -l)" = "$withdrawn" ] ||
      fail "$name: the offer of the echo withdrawn before the login ended: $got"
    got="$before${got#*$wont}"
  fi
  [ "$got" = "$want" ] || fail "$name: received up to the banner $got, expected $want (and the withdrawal)"
  disconnect
done <<<"$typeahead_cases"

# Twenty clients that send the password and CR LF at once, as they connect,
# before anything has come: the session's terminal never echoes, so none
# gets a byte of it back, and each sees only the offer of the echo before
# the question; each login works.
if command -v python3 >/dev/null; then
  python3 "$(dirname "$0")/../support/telnetahead.py" raw 20 "$port" zeltest >"$work/client-at-once" 2>&1 ||
    fail "a password sent at once on connecting was echoed or not taken: $(cat "$work/client-at-once")"
  [ "$(grep -cE '^ *[0-9]+ clean  \| ff fb 01$' "$work/client-at-once")" = 20 ] ||
    fail "not only the offer of the echo before the question: $(cat "$work/client-at-once")"
fi
kill_program

echo "PASS: telnet shell of zelapp-mirt"
exit 0
