#!/bin/sh
# "log f" on the running program, its records going to "internal.log" in
# the node's working directory:
#   - where the file cannot be opened (a directory, a link, a FIFO in its
#     place), "log f" says so and why (for the FIFO: "not a regular file:
#     a FIFO", not the system's text for a FIFO without a reader), answers
#     4 and leaves the file off;
#   - switched on, the records land in the file; when the file cannot be
#     written later (a directory put in its place), the console says so
#     once however many records are lost; once it can be written again,
#     the records land again.
# A FIFO in the file's place, before or after "log f", never holds the
# node: it stays answering.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work logfile
log=$work/internal.log
# A load that fails posts an event (3004 "unknown type"): a record for the
# log multicast and the printer.
printf 'ZEL:CFG_2.0::\nNOSUCHTYPE:\nCFG_END\n' >"$work/ev.cfg"
record() { ask "cfg load ev.cfg" "loading config file 'ev.cfg' ->" || fail "no answer to the load"; }
# A failure of the file is said just before the console's next prompt:
# waits (10 s) until the output after line $1 holds $2, pressing Enter
# at the prompt every half second as a person would.
said_since() {
  _n=0
  until since "$1" | grep -qF -- "$2"; do
    _n=$((_n + 1))
    [ "$_n" -le 20 ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    send ""
    sleep 0.5
  done
}

start_node "$mirt" mirt
ask "log" "- log to file is OFF" || fail "log not off at the start"

# ---- cannot be opened
mkdir "$log"
ask "log f" "\$4" || { answer >&2; fail "log f with a directory in the file's place not answered 4"; }
answer | grep -qF "cannot open log file 'internal.log': Is a directory" || fail "log f: $(answer)"
ask "log" "- log to file is OFF" || fail "the file is on after a refused log f"
rmdir "$log"
ln -s "$work/elsewhere" "$log"
ask "log f" "\$4" || fail "log f through a link not answered 4"
answer | grep -qF "cannot open log file 'internal.log': a symbolic link is not followed" || fail "log f: $(answer)"
[ ! -e "$work/elsewhere" ] || fail "the link was followed"
rm -f "$log"
mkfifo "$log"
ask "log f" "\$4" 100 || fail "log f with a FIFO in the file's place not answered 4 (or held)"
answer | grep -qF "cannot open log file 'internal.log': not a regular file: a FIFO" || fail "log f: $(answer)"
rm -f "$log"

# ---- switched on, then not writable
ask "log f" "- log to file is ON" || fail "log f not switched on"
answer | grep -qF "\$0" || fail "log f: $(answer)"
record
_i=0
until grep -qF "{code:3004}{arg1:unknown type}" "$log" 2>/dev/null; do
  _i=$((_i + 1))
  [ "$_i" -le 50 ] || fail "no record in the file: $(cat "$log" 2>/dev/null)"
  sleep 0.1
done
mode=$(stat -c %a "$log")
[ "$mode" = 644 ] || fail "the file's mode is $mode"
# The load's other records may still be on their way to the file: wait
# until it stops growing, and count the console from before the change, so
# that a record failing at once is counted too.
_s=-1
until [ "$(stat -c %s "$log")" = "$_s" ]; do _s=$(stat -c %s "$log"); sleep 1; done
_m=$(lines)
rm -f "$log"
mkdir "$log" 2>/dev/null || { rm -f "$log"; mkdir "$log"; }
record
record
record
said_since "$_m" "log file 'internal.log' cannot be written: Is a directory; records are lost until it can" ||
  fail "the lost records are not said: $(since "$_m")"
sleep 0.5
n=$(since "$_m" | grep -cF "cannot be written")
[ "$n" = 1 ] || fail "said $n times: $(since "$_m")"
rmdir "$log"
record
_i=0
until grep -qF "{code:3004}{arg1:unknown type}" "$log" 2>/dev/null; do
  _i=$((_i + 1))
  [ "$_i" -le 50 ] || fail "no record in the file once it can be written again"
  sleep 0.1
done
ask "log" "- log to file is ON" || fail "the file went off"
# A FIFO without a reader put in the file's place holds no thread that
# delivers a record (here the shell's, which posts the load's event).
rm -f "$log"
mkfifo "$log"
_m=$(lines)
record
said_since "$_m" "log file 'internal.log' cannot be written: not a regular file: a FIFO" ||
  fail "a FIFO in the file's place is not said: $(since "$_m")"
ask "log" "- log to file is ON" || fail "the node does not answer with a FIFO in the file's place"
echo "PASS: log f says why a file cannot be opened; a file that cannot be written later is said once"
exit 0
