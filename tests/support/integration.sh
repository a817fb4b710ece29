# Shared by the integration scripts (POSIX sh, sourced): a work directory of
# the script's own, a program started in it with its console on a fifo,
# waiting for its output and ending it. The script sets $work with
# make_work; $pid is the running program ("" when none).

# The absolute path of file $1.
abspath() { (cd "$(dirname "$1")" 2>/dev/null && echo "$(pwd)/$(basename "$1")"); }

# Makes the work directory "zel-$1.XXXXXX" in $TMPDIR (or /tmp) and sets
# $work and $pid; ends the script when that fails. The simulated CAN buses
# of the programs it starts lie in the work directory, so that scripts
# running side by side never share a bus.
# When the script ends, the program is ended and the directory removed
# (after the script's own cleanup_more, when it defines one).
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zel-$1.XXXXXX") || { echo "FAIL: no temp dir" >&2; exit 1; }
  ZEL_SIM_CANBUS_DIR="$work/canbus"
  export ZEL_SIM_CANBUS_DIR
  pid=""
  trap end_work EXIT
  trap 'exit 1' INT TERM
}

end_work() {
  command -v cleanup_more >/dev/null 2>&1 && cleanup_more
  end_two_nodes
  kill_nodes
  kill_program
  rm -rf "$work"
}

# Reports a failure with the program's output and ends the script; a script
# may define its own after sourcing this file.
fail() {
  echo "FAIL: $*" >&2
  show_files "$work"/*.out "$work"/*.err
  exit 1
}

# Shows each file named (that exists) on standard error, through cat with
# the options in $show_cat (e.g. "-v").
show_files() {
  for f in "$@"; do
    [ -f "$f" ] && { echo "--- $f" >&2; cat ${show_cat:-} "$f" >&2; }
  done
  return 0
}

# Waits up to $3 seconds for the fixed text $2 in file $1. With $4 "alive",
# gives up as soon as the program has ended.
wait_for() {
  _i=0
  while [ "$_i" -lt "$(($3 * 10))" ]; do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    [ "${4:-}" = alive ] && ! kill -0 "$pid" 2>/dev/null && return 1
    sleep 0.1
    _i=$((_i + 1))
  done
  return 1
}

# Starts the command "$2"... in the work directory with its standard input
# on a fifo held open on descriptor 3, so that it waits as on a quiet
# console; its output goes to $work/$1.out and $work/$1.err.
# With ZEL_IT_RT=1 in the environment, a ZEL_NO_RT=1 among the words is
# turned into ZEL_NO_RT=0: the program's threads take their real-time
# priorities.
start_program() {
  _name=$1
  shift
  if [ "${ZEL_IT_RT:-0}" = 1 ]; then
    for _a do
      shift
      [ "$_a" = ZEL_NO_RT=1 ] && _a=ZEL_NO_RT=0
      set -- "$@" "$_a"
    done
  fi
  # A program started again under the same name must not be taken for
  # ready on its predecessor's output.
  rm -f "$work/in" "$work/$_name.out" "$work/$_name.err"
  mkfifo "$work/in" || fail "mkfifo"
  # Without a start-up file a node mounts the shared data directory.
  [ -e "$work/autoexec.bat" ] || : >"$work/autoexec.bat"
  (cd "$work" && exec "$@" <"$work/in" >"$work/$_name.out" 2>"$work/$_name.err") &
  pid=$!
  exec 3>"$work/in"
}

# Ends the program at once and closes its console.
kill_program() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  pid=""
  { exec 3>&-; } 2>/dev/null
}

# ---------------------------------------------------------------- programs

# Reads the script's arguments, $1 the path of zelapp-mirt and $2 of
# zelapp-nalb, into $mirt and $nalb (absolute); ends the script when a
# program it needs is missing. $1 of this function: "mirt" when the script
# runs zelapp-mirt only, "both" when it runs both; the arguments follow.
programs() {
  _need=$1
  shift
  if [ "$_need" = both ]; then
    [ $# -ge 2 ] || { echo "usage: $0 zelapp-mirt zelapp-nalb" >&2; exit 2; }
  else
    [ $# -ge 1 ] || { echo "usage: $0 zelapp-mirt [zelapp-nalb]" >&2; exit 2; }
  fi
  mirt=$(abspath "$1")
  [ -x "$mirt" ] || { echo "FAIL: program $1 not found or not executable" >&2; exit 1; }
  nalb=""
  if [ "$_need" = both ]; then
    nalb=$(abspath "$2")
    [ -x "$nalb" ] || { echo "FAIL: program $2 not found or not executable" >&2; exit 1; }
  fi
}

# Starts program $1 (zelapp-mirt when empty) under the short name $2 (mirt)
# the way the tests run it: no real-time priorities, no telnet server, the
# simulated board's register record in the work directory, zelapp-nalb's
# protocol servers on any free port, then the settings NAME=value in "$@"
# (a later one wins). Sets $out to its output
# and waits for its console shell.
start_node() {
  _prog=${1:-$mirt}
  _short=${2:-mirt}
  shift 2
  # zelapp-nalb starts its protocol servers itself: on a port of their own
  # unless the script gives one, as scripts run side by side.
  _qport=""
  [ -n "${nalb:-}" ] && [ "$_prog" = "$nalb" ] && _qport=ZEL_QAL_PORT=0
  start_program "$_short" env ZEL_NO_RT=1 ZEL_TELNET_PORT=0 ZEL_SIM_RECORD="$work/$_short.rec" $_qport "$@" "$_prog"
  out="$work/$_short.out"
  # Generous: under ThreadSanitizer several nodes start at once on one CPU.
  wait_for "$out" "Init User Shell" 60 alive || fail "$_short: no console shell"
}

# ---------------------------------------------------------------- the console

# Sends shell line $1 to the program's console.
send() { printf '%s\n' "$1" >&3; }

# The number of lines of the output so far, and the output after line $1.
lines() { wc -l <"$out"; }
since() { tail -n +"$(($1 + 1))" "$out"; }

# Waits up to $3 seconds (10) until the output after line $1 holds the
# fixed text $2; false at once when the program has ended.
wait_since() {
  _n=0
  until since "$1" | grep -qF -- "$2"; do
    _n=$((_n + 1))
    [ "$_n" -le "$((${3:-10} * 10))" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}

# Sends shell line $1 after a marker line (an unknown command the shell
# echoes), so that its answer is told from earlier output, and waits up to
# $3 tenths of a second (100) for the fixed text $2 in it. answer shows the
# output from the marker on.
_asked=0
ask() {
  _asked=$((_asked + 1))
  send "mark-$_asked"
  send "$1"
  _t=0
  until answer | grep -qF -- "$2"; do
    _t=$((_t + 1))
    [ "$_t" -le "${3:-100}" ] || return 1
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
}
answer() { sed -n "/Unknown command: 'mark-$_asked'/,\$p" "$out"; }

# Sends shell line $1 every $4 seconds (0.2), at most $3 times (50), until
# the output after the first sending holds the fixed text $2.
poll() {
  _p=0
  _from=$(lines)
  until since "$_from" | grep -qF -- "$2"; do
    _p=$((_p + 1))
    [ "$_p" -le "${3:-50}" ] || return 1
    send "$1"
    sleep "${4:-0.2}"
  done
}

# ---------------------------------------------------------------- the simulated board

# A node started with ZEL_SIM_BOARD_CTL="$work/ctl" and
# ZEL_SIM_REGLOG="$work/reg.log" (see README: simulated board settings).
# board_ctl sends control lines to its board model and fails the script on
# an error reply.
board_ctl() {
  _support=$(cd "$(dirname "$0")/../support" && pwd)
  python3 "$_support/simboard.py" "$work/ctl" "$@" >/dev/null || fail "board control: $*"
}
# board_reply prints the board model's reply to each control line (and
# fails the script on an error reply); stov_out1 is the Stov board's safety
# output port 1 as the model holds it; enable_is waits up to 10 s for its
# bit 6 (the software enable) to read $1.
board_reply() {
  _support=$(cd "$(dirname "$0")/../support" && pwd)
  python3 "$_support/simboard.py" "$work/ctl" "$@" || fail "board control: $*"
}
stov_out1() { board_reply "safety out 1" | awk '{print $2}'; }
enable_is() {
  _n=0
  until [ $(($(stov_out1) >> 6 & 1)) = "$1" ]; do
    _n=$((_n + 1)); [ $_n -le 100 ] || return 1; sleep 0.1
  done
}
# The values written so far to physical address $1 (e.g. 0xE0004010), one
# a line, as the log shows them (0x... lower case).
reg_writes() { grep " 0x$(printf '%08x' "$1") " "$work/reg.log" | awk '{print $3}'; }
# Waits up to $3 seconds (5) for a write of the value $2 (0x..., lower case)
# to address $1.
wait_reg_write() {
  _w=0
  until reg_writes "$1" | grep -qx -- "$2"; do
    _w=$((_w + 1))
    [ "$_w" -le "$((${3:-5} * 10))" ] || return 1
    sleep 0.1
  done
}

# ---------------------------------------------------------------- Python clients

# Runs the Python client $work/client.py with the words given as its
# arguments, the shared Python helpers of tests/support and the QAL client
# tools/qalclient.py importable; its output goes to $work/client.out. The
# script fails unless the client ends well after printing "client done".
run_client() {
  _support=$(cd "$(dirname "$0")/../support" && pwd)
  _tools=$(cd "$(dirname "$0")/../../tools" && pwd)
  PYTHONPATH="$_support:$_tools${PYTHONPATH:+:$PYTHONPATH}" python3 "$work/client.py" "$@" >"$work/client.out" 2>&1 ||
    { cat "$work/client.out"; fail "client"; }
  grep -q "client done" "$work/client.out" || { cat "$work/client.out"; fail "client did not finish"; }
}

# ---------------------------------------------------------------- DeviceNet nodes

# For a script whose Python driver starts DeviceNet nodes on a simulated bus
# with tests/support/dnnode.py: reads the script's arguments as "programs
# mirt" does ($2...), skips the script when there is no python3, makes the
# work directory as make_work $1 does and sets $top (the source tree) and
# $vendor (the nodes' vendor id). The nodes are ended with the script,
# whatever happens to the driver.
dn_work() {
  _dn_name=$1
  shift
  programs mirt "$@"
  command -v python3 >/dev/null || { echo "SKIP: no python3 for the driver"; exit 0; }
  make_work "$_dn_name"
  top=$(cd "$(dirname "$0")/../.." && pwd)
  vendor=$(sed -n 's/.*kZelVendorId *= *\([0-9]*\);.*/\1/p' "$top/src/DEVNET/dnparam.h")
  [ -n "$vendor" ] || fail "no vendor id in dnparam.h"
}

# Skips the script unless it can make FUSE mounts in a mount namespace of
# its own (root, /dev/fuse, unshare -m).
need_fuse_mounts() {
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: FUSE mounts need root (in a mount namespace of the test's own)"; exit 0; }
  [ -c /dev/fuse ] || { echo "SKIP: no /dev/fuse"; exit 0; }
  unshare -m -n --propagation private true 2>/dev/null || { echo "SKIP: no mount namespace can be made"; exit 0; }
}

# Runs $work/driver.py (arguments: the shared Python helpers, $mirt, $work,
# then the words given) in a mount and a network namespace of its own: the
# FUSE mounts go with them, and the main computer's network is a veth pair
# that carries nothing (the tools that would reach the computer are the
# sim's). The driver's output is shown; a driver that skipped ends the
# script; otherwise it must have printed "driver done".
# A driver still running after $ZEL_IT_DRIVER_SECONDS seconds (220) is
# looked at: the kernel stacks of its threads and, where gdb is at hand, the
# stacks of the nodes' threads are shown, and the nodes are ended. A driver
# held in a request on a mount whose node took the request and does not
# answer can be ended by no signal; ending the nodes ends every request on
# their mounts. 25 s later, a driver still running is ended with SIGABRT (it
# writes the stacks of its threads to its log). All of it ends within the
# test's time-out, with the driver's log shown.
run_mount_driver() {
  _limit=${ZEL_IT_DRIVER_SECONDS:-220}
  _rc=0
  (
    _end=$(($(date +%s) + _limit))
    while [ "$(date +%s)" -lt "$_end" ]; do sleep 1; done
    : >"$work/driver.late"
    echo "--- the driver still runs after $_limit s" >&2
    show_driver_stacks
    show_node_stacks
    kill_nodes
  ) &
  _watch=$!
  timeout --foreground -s ABRT -k 5 $((_limit + 25)) unshare -m -n --propagation private sh -c '
    ip link set lo up && ip link set lo multicast on && echo 256 >/proc/sys/net/unix/max_dgram_qlen &&
    ip link add zmc0 type veth peer name zmc1 && ip addr add 172.16.0.2/24 dev zmc0 &&
    ip link set zmc0 up && ip link set zmc1 up || { echo "SKIP: no veth pair for the main computer network"; exit 0; }
    exec python3 -u -X faulthandler -B "$@"' _ "$work/driver.py" "$top/tests/support" "$mirt" "$work" "$@" \
    >"$work/driver.log" 2>&1 || _rc=$?
  kill "$_watch" 2>/dev/null
  wait "$_watch" 2>/dev/null
  [ -f "$work/driver.late" ] && { cat "$work/driver.log" >&2; fail "driver still ran after $_limit s"; }
  if [ "$_rc" -ne 0 ]; then
    cat "$work/driver.log" >&2
    [ "$_rc" -eq 124 ] || [ "$_rc" -eq 137 ] && fail "driver did not end within $((_limit + 25)) s"
    fail "driver"
  fi
  cat "$work/driver.log"
  grep -q "^SKIP" "$work/driver.log" && exit 0
  grep -q "driver done" "$work/driver.log" || fail "driver did not finish"
}

# The kernel stacks of the driver's threads (where the kernel shows them),
# on standard error: a thread held in a request on a mount shows it there.
show_driver_stacks() {
  for _p in $(pgrep -f "python3 .*$work/driver.py"); do
    for _t in /proc/"$_p"/task/*; do
      echo "--- driver process $_p, thread ${_t##*/}: $(cat "$_t/wchan" 2>/dev/null)" >&2
      cat "$_t/stack" >&2 2>/dev/null
    done
  done
  return 0
}

# The stacks of every thread of the nodes that dnnode.py started, on
# standard error, where gdb is at hand; within about 30 s in all.
show_node_stacks() {
  command -v gdb >/dev/null 2>&1 && [ -f "$work/pids" ] || return 0
  _until=$(($(date +%s) + 30))
  for _p in $(cat "$work/pids"); do
    kill -0 "$_p" 2>/dev/null || continue
    [ "$(date +%s)" -lt "$_until" ] || { echo "--- no time left for the stacks of node process $_p" >&2; continue; }
    echo "--- threads of node process $_p" >&2
    timeout -k 2 10 gdb -p "$_p" -batch -ex "thread apply all bt" </dev/null 2>&1 | grep -v "^\[New LWP" >&2
  done
  return 0
}

# Ends at once the nodes that dnnode.py started (their process ids are in
# $work/pids).
kill_nodes() {
  [ -f "$work/pids" ] && for _p in $(cat "$work/pids"); do kill -KILL "$_p" 2>/dev/null; done
  return 0
}

# Runs the Python driver $work/driver.py (tools/qalclient.py importable)
# with the arguments: the folder of the shared Python helpers, $mirt, $work
# and $vendor. Its output goes to
# $work/driver.log and is shown; the script fails unless the driver ends
# well after its last line, the fixed text $1.
run_driver() {
  PYTHONPATH="$top/tools${PYTHONPATH:+:$PYTHONPATH}" \
    python3 -B "$work/driver.py" "$top/tests/support" "$mirt" "$work" "$vendor" >"$work/driver.log" 2>&1 ||
    { cat "$work/driver.log" >&2; fail "driver"; }
  grep -qF -- "$1" "$work/driver.log" || { cat "$work/driver.log" >&2; fail "driver did not finish"; }
  cat "$work/driver.log"
}

# ---------------------------------------------------------------- two nodes

# For scripts that run two nodes "a" and "b", each in its folder $work/a or
# $work/b, on the QAL ports $port and $mport: start_in starts node $1 with
# the settings that follow (NAME=value ...) and its console on the fifo
# $work/$1.in (held open on descriptor 5 for a, 6 for b); with ZEL_IT_RT=1
# its threads take their real-time priorities. node makes node $1 the one
# the console helpers (send, lines, since, poll, wait_since) talk to. Both
# nodes are ended with the script (end_two_nodes).
pid_a=""
pid_b=""
end_two_nodes() {
  for p in $pid_a $pid_b; do
    kill -KILL "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  pid_a=""
  pid_b=""
}

start_in() {
  _n=$1
  shift
  rm -f "$work/$_n.in"
  mkfifo "$work/$_n.in" || fail "mkfifo"
  _rt=1
  [ "${ZEL_IT_RT:-0}" = 1 ] && _rt=0
  (cd "$work/$_n" && exec env ZEL_NO_RT=$_rt ZEL_TELNET_PORT=0 ZEL_SIM_RECORD="$work/$_n.rec" \
    ZEL_QAL_PORT=$port ZEL_QAL_MCAST_PORT=$mport "$@" "$mirt" \
    <"$work/$_n.in" >>"$work/$_n.out" 2>>"$work/$_n.err") &
  if [ "$_n" = a ]; then
    pid_a=$!
    exec 5>"$work/a.in"
  else
    pid_b=$!
    exec 6>"$work/b.in"
  fi
}

node() {
  out="$work/$1.out"
  if [ "$1" = a ]; then
    pid=$pid_a
    exec 3>&5
  else
    pid=$pid_b
    exec 3>&6
  fi
}

# The exports of a share cabinet under $work/nfsroot: node 1 starts its QAL
# server, nodes 5 and 6 mount its share ("fo m"), node 5's folder holds
# watched.txt.
make_share_root() {
  _root="$work/nfsroot"
  mkdir -p "$_root/home/zeldata/node1" "$_root/home/zeldata/node5" "$_root/home/zeldata/node6" \
    "$_root/internal/firmware" || fail "export root"
  printf 'startqalserver\n' >"$_root/home/zeldata/node1/autoexec.bat"
  for _n in 5 6; do printf 'fo m\n' >"$_root/home/zeldata/node$_n/autoexec.bat"; done
  printf 'watched\n' >"$_root/home/zeldata/node5/watched.txt"
}
