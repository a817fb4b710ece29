#!/bin/sh
# The operating system's names of the running program's threads, as top,
# ps -L and perf show them (/proc/<pid>/task/*/comm): the main thread keeps
# the program's name, and every other thread has a name of its own; the two
# QAL delegate workers ("qal/delegate-lo", "qal/delegate-hi") and the two
# connection tasks of DeviceNet network 1 ("ConnClass 1.0", "ConnClass 1.1")
# are among them (zelapp-nalb runs no DeviceNet node). Both programs; each
# starts its QAL server and answers one request (257/1), so that both
# workers run.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"
command -v python3 >/dev/null || { echo "SKIP: no python3 for the client"; exit 0; }

make_work threadnames
port=12391

cat >"$work/client.py" <<'PY'
# One request (257/1, the start-up state) over UDP, sent again each second
# up to ten times; exits 0 on its reply.
import socket, sys
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.settimeout(1)
for attempt in range(10):
    sock.sendto(bytes([1, 0xFF, 2, 1, 0, 1]), ("127.0.0.1", int(sys.argv[1])))
    try:
        while True:
            data, _ = sock.recvfrom(4096)
            if len(data) > 2 and data[0] & 0x1F == 1:
                sys.exit(0)
    except TimeoutError:
        continue
sys.exit(1)
PY

# The names of the program's threads, one a line: "<tid> <name>".
names() {
  for t in /proc/"$pid"/task/*; do
    n=$(cat "$t/comm" 2>/dev/null) && printf '%s %s\n' "${t##*/}" "$n"
  done
}

check_program() {
  prog=$1
  name=$2
  dn=$3
  start_node "$prog" "$name" ZEL_QAL_PORT=$port
  send "startqalserver"
  python3 "$work/client.py" "$port" || fail "$name: no reply to 257/1"
  # The workers start on their first record: wait for both.
  i=0
  while [ "$i" -lt 100 ]; do
    names >"$work/$name.names"
    grep -q " qal/delegate-lo$" "$work/$name.names" && grep -q " qal/delegate-hi$" "$work/$name.names" && break
    sleep 0.1
    i=$((i + 1))
  done
  cat "$work/$name.names"
  main=$(sed -n "s/^$pid //p" "$work/$name.names")
  [ "$main" = "zelapp-$name" ] || fail "$name: main thread named \"$main\", not \"zelapp-$name\""
  set -- "qal/delegate-lo" "qal/delegate-hi" "Zel Regulator" "Console"
  [ "$dn" = dn ] && set -- "$@" "ConnClass 1.0" "ConnClass 1.1" "DeviceNet Task"
  for t do
    grep -q " $t\$" "$work/$name.names" || fail "$name: no thread named \"$t\""
  done
  # The ThreadSanitizer runtime starts a background thread of its own, a
  # copy of the main thread's name; it is not the program's.
  names=$(cut -d' ' -f2- "$work/$name.names")
  if grep -qa __tsan_init "$prog"; then
    names=$(echo "$names" | awk -v m="zelapp-$name" '$0 == m && !seen++ { next } { print }')
  fi
  twice=$(echo "$names" | sort | uniq -d)
  [ -z "$twice" ] || fail "$name: threads sharing a name: $(echo "$twice" | tr '\n' ',')"
  # The task listing tells the workers apart too (it shows 14 characters).
  send "task"
  set -- "qal/delegate-l|" "qal/delegate-h|"
  [ "$dn" = dn ] && set -- "$@" "ConnClass 1.0 |" "ConnClass 1.1 |"
  for t do
    wait_for "$out" "$t" 20 alive || fail "$name: no \"$t\" in the task listing"
  done
  kill_program
}

check_program "$mirt" mirt dn
check_program "$nalb" nalb -
echo "PASS: every thread of zelapp-mirt and zelapp-nalb has a name of its own; main keeps the program's"
exit 0
