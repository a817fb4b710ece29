#!/bin/sh
# Start-up of both programs on the simulated board: the banner, "System Init"
# and the board line appear, zelapp-mirt's DeviceNet node comes on line, and
# the program keeps running (main never returns) until it is killed.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb
set -u
. "$(dirname "$0")/../support/integration.sh"

programs both "$@"

make_work startup

stop() {
  kill -TERM "$pid" 2>/dev/null
  i=0
  while kill -0 "$pid" 2>/dev/null && [ "$i" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  pid=""
  exec 3>&-
}

# The DeviceNet node of zelapp-mirt: its lines after the host name, and the
# front LEDs in the simulated board's LED file: the module-status green LED
# (5) on once the node is operational, the network green LED (3) flashing
# once the duplicate MAC id check has put the node on line.
check_devicenet() {
  grep -qF "DeviceNet1 Init" "$out" || fail "mirt: no \"DeviceNet1 Init\""
  for l in "Vendor       : 933 - ZEL" "Product Code : 13 - ZEL" "Device Type  : 102 - QAL (ZEL Comm Interface)" \
    "MAC-ID       : 63" "Baud Rate    : 2"; do
    grep -qF "$(printf '\t%s' "$l")" "$out" || fail "mirt: no banner line \"$l\""
  done
  i=0
  seen=""
  while [ "$i" -lt 100 ]; do
    leds=$(cat "$work/leds" 2>/dev/null)
    [ "$(echo "$leds" | cut -c6)" = 1 ] && [ "$(echo "$leds" | cut -c4)" = 1 ] && seen=yes && break
    sleep 0.1
    i=$((i + 1))
  done
  [ -n "$seen" ] || fail "mirt: front LEDs \"$leds\": module status not green or network LED not flashing"
}

check_program() {
  prog=$1
  name=$2
  start_node "$prog" "$name" ZEL_SIM_LED_FILE="$work/leds"
  [ "$name" = mirt ] && check_devicenet
  grep -qF "System Init" "$out" || fail "$name: no \"System Init\" before the console shell"
  grep -qE '^ZEL version 4\.60\.4 \(build 5, [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}\)$' "$out" ||
    fail "$name: banner line missing or wrong"
  # The logo and its notice come first; then, after two empty lines, the
  # version line, the notice line indented and an empty line before
  # "System Init".
  v=$(grep -n '^ZEL version ' "$out" | head -n 1 | cut -d: -f1)
  [ -n "$v" ] && [ "$v" -gt 3 ] || fail "$name: no logo before the version line"
  grep -qxF "      *** ZEL process control of the painting robot cabinet ***" "$out" || fail "$name: no notice under the logo"
  [ "$(sed -n "$((v - 2)),$((v + 3))p" "$out" | tr '\n' '|')" = \
    "||$(sed -n "${v}p" "$out")|    ZEL process control of the painting robot cabinet||System Init|" ] ||
    fail "$name: banner lines: $(sed -n "$((v - 2)),$((v + 3))p" "$out" | tr '\n' '|')"
  # zelapp-nalb runs on the Stov board, zelapp-mirt on the generic board.
  board=MIRT-SIM
  [ "$name" = nalb ] && board=STOV
  wait_for "$out" " - board type $board, 256.00 MB RAM, 400.00 MHz" 20 alive ||
    fail "$name: board line missing or wrong"
  # The console shell runs at the end of the start-up and takes commands
  # from standard input.
  echo "help" >&3
  wait_for "$out" "   cfg load" 20 alive || fail "$name: help did not list the commands"
  wait_for "$out" '$0' 20 alive || fail "$name: no result line after help"
  echo "frobnicate" >&3
  wait_for "$out" "Unknown command: 'frobnicate'." 20 alive || fail "$name: unknown command not reported"
  wait_for "$out" '$1' 20 alive || fail "$name: no result line 1 after an unknown command"
  # The domain threads run from the start-up ("task" shows names cut to 14
  # characters), the regulator as a 16 ms cyclic task.
  echo "task" >&3
  for t in "Zel Regulator | 40 |" "Zel Connection| 25 |" "Zel Supervisor| 30 |" "Zel Regulator | 16.00 |"; do
    wait_for "$out" "$t" 20 alive || fail "$name: no \"$t\" in the task listing"
  done
  # The application clock starts from the board's clock (the host's time
  # on the simulated board), not from 1970.
  today=$(date +%Y-%m-%d)
  echo "rtc" >&3
  wait_for "$out" " $today " 20 alive || wait_for "$out" " $(date +%Y-%m-%d) " 5 alive ||
    fail "$name: rtc does not show the host's date $today"
  # Each program names itself in "ver".
  echo "ver" >&3
  wait_for "$out" "** Build Name   : zelapp-$name" 20 alive || fail "$name: ver does not name zelapp-$name"
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "$name: program ended (it must keep running)"
  [ -z "$(ls "$work" | grep '^exc_dump_')" ] || fail "$name: fatal report written"
  stop
}

# A telnet server that cannot listen says so on the console, with the
# address, the port and the reason, and the start-up goes on.
check_telnet_busy() {
  python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$work/busy.port" &
  busy=$!
  i=0
  while [ ! -s "$work/busy.port" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done
  port=$(cat "$work/busy.port")
  [ -n "$port" ] || fail "no busy port"
  start_node "$mirt" telnet ZEL_TELNET_ADDR=127.0.0.1 ZEL_TELNET_PORT="$port"
  line="*** Telnet server not started on 127.0.0.1 port $port: bind: Address already in use (trying again every 20 s)"
  grep -qF -- "$line" "$out" || fail "telnet: no console line \"$line\""
  # It comes right after the server's start and before the start-up file.
  sed -n '/^Telnet Server Init$/{n;p;}' "$out" | grep -qF -- "$line" || fail "telnet: the line is not after \"Telnet Server Init\""
  stop
  kill "$busy" 2>/dev/null
  wait "$busy" 2>/dev/null
}

check_program "$mirt" mirt
check_telnet_busy
check_program "$nalb" nalb
echo "PASS: start-up of zelapp-mirt and zelapp-nalb"
exit 0
