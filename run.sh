#!/usr/bin/env bash
# Builds and starts a program on a simulated board with the demo data
# directory; the console shell is this terminal.
#   ./run.sh [--mirt|--nalb] [--board-type N] [--macid N]
# The node works in build/run/node (zelapp-nalb in build/run/node-nalb):
# each file of demo/ (demo/nalb/) is copied there when the node has none or
# demo's is newer (a node's copy that is newer than demo's is kept). A board
# type N with a demo of its own, demo/board<N>, works in build/run/node-<N>
# with those files. The simulated CAN bus is build/run/bus, this tree's own,
# unless ZEL_SIM_CANBUS_DIR names another.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

# Board types with a bring-up (or the generic simulated board, 1, and the
# test adapter, 255, which runs without board I/O).
mirt_types="1 17 19 22 25 26 32 33 34 35 255"
nalb_types="23 255"

usage_text() {
  echo "usage: ./run.sh [--mirt|--nalb] [--board-type N] [--macid N]"
  echo "  board types: zelapp-mirt $mirt_types; zelapp-nalb $nalb_types; MAC ids 0..63"
}
usage() {
  echo "run.sh: $*" >&2
  usage_text >&2
  exit 2
}

# A whole decimal number within lo..hi ("" when it is not one).
number_in() {
  local v=$1 lo=$2 hi=$3
  [[ $v =~ ^[0-9]{1,5}$ ]] || return 1
  v=$((10#$v))
  [ "$v" -ge "$lo" ] && [ "$v" -le "$hi" ] && echo "$v"
}

app=zelapp-mirt
board_type=""
macid=""
while [ $# -gt 0 ]; do
  case "$1" in
    --nalb) app=zelapp-nalb ;;
    --mirt) app=zelapp-mirt ;;
    --board-type | --macid)
      [ $# -ge 2 ] || usage "$1 needs a value"
      if [ "$1" = --macid ]; then
        macid=$(number_in "$2" 0 63) || usage "MAC id '$2' is not a number from 0 to 63"
      else
        board_type=$(number_in "$2" 0 255) || usage "board type '$2' is not a number from 0 to 255"
      fi
      shift ;;
    -h | --help)
      usage_text
      exit 0 ;;
    *) usage "unknown argument '$1'" ;;
  esac
  shift
done
types=$mirt_types
[ "$app" = zelapp-nalb ] && types=$nalb_types
# Without the option the board type is the setting ZEL_SIM_BOARD_TYPE, from
# the environment or else from the settings file, and is checked the same
# way (the program would run on a board type it has no bring-up for, or on
# its default for a word it cannot read).
from=""
if [ -z "$board_type" ]; then
  setting=${ZEL_SIM_BOARD_TYPE:-}
  from=" (ZEL_SIM_BOARD_TYPE)"
  if [ -z "${ZEL_SIM_BOARD_TYPE+set}" ] && [ -n "${ZEL_SIM_SETTINGS:-}" ] && [ -r "$ZEL_SIM_SETTINGS" ]; then
    setting=$(sed -n 's/^[[:space:]]*ZEL_SIM_BOARD_TYPE[[:space:]]*=[[:space:]]*//p' "$ZEL_SIM_SETTINGS" |
      tail -n 1 | sed 's/[[:space:]]*$//')
    from=" (ZEL_SIM_BOARD_TYPE in $ZEL_SIM_SETTINGS)"
  fi
  if [ -n "$setting" ]; then
    board_type=$(number_in "$setting" 0 255) || usage "board type '$setting'$from is not a number from 0 to 255"
  fi
fi
if [ -n "$board_type" ]; then
  [[ " $types " == *" $board_type "* ]] || usage "$app does not run on board type $board_type$from"
  export ZEL_SIM_BOARD_TYPE=$board_type
elif [ "$app" = zelapp-nalb ]; then
  export ZEL_SIM_BOARD_TYPE=23
fi
# The Nalb board is node 1 of its cabinet, always.
[ -z "$macid" ] || [ "$app" != zelapp-nalb ] || [ "$macid" = 1 ] || usage "zelapp-nalb is always node 1 (MAC id 1)"
[ -z "$macid" ] || export ZEL_SIM_MACID=$macid

. tools/setup.sh
zel_install cmake ninja-build g++ libgtest-dev libgmock-dev libfuse-dev fuse util-linux
mkdir -p build/run

# One node at a time in this tree: a second would share its data directory
# and its CAN bus, and take the same MAC id.
exec 9>build/run/run.lock
if ! flock -n 9; then
  echo "run.sh: a node started by ./run.sh is running in $top already (build/run/run.lock is held):" >&2
  echo "  end it with 'quit', or run the second node from another copy of the tree" >&2
  exit 1
fi

# Configure and build (the build's progress and errors are shown).
zel_build_run run.sh "$app"

# The node's data directory: demo's files where the node's copy is missing
# or older.
# zelapp-nalb has a data directory and a demo of its own (demo/nalb).
node=build/run/node
demo=demo
[ "$app" = zelapp-nalb ] && { node=build/run/node-nalb; demo=demo/nalb; }
# A board type with a demo of its own (demo/board<N>: one whose I/O does not
# fit demo/zel.cfg) works in a directory of its own, build/run/node-<N>.
if [ "$app" = zelapp-mirt ] && [ -n "$board_type" ] && [ -d "demo/board$board_type" ]; then
  node=build/run/node-$board_type
  demo=demo/board$board_type
fi
mkdir -p "$node"
echo "run.sh: data directory $node (from $demo/; the node reads its own copies)"
for f in "$demo"/*; do
  [ -f "$f" ] || continue
  name=${f#"$demo"/}
  [ "$name" = cabinet.sh ] && continue
  if [ ! -e "$node/$name" ]; then
    cp -p "$f" "$node/$name"
    echo "run.sh:   $name copied from $demo/$name"
  elif [ "$f" -nt "$node/$name" ]; then
    cp -p "$f" "$node/$name"
    echo "run.sh:   $name refreshed from $demo/$name (demo's is newer)"
  elif [ "$node/$name" -nt "$f" ]; then
    echo "run.sh:   $name is the node's own copy, newer than $demo/$name: kept (delete $node/$name to take demo's)"
  fi
done

# This tree's own CAN bus: nodes started by run.sh in other trees do not
# meet this one (or take its MAC id). The bus sockets' paths must fit a
# Unix socket address.
if [ -z "${ZEL_SIM_CANBUS_DIR:-}" ]; then
  export ZEL_SIM_CANBUS_DIR=$top/build/run/bus
  if [ ${#ZEL_SIM_CANBUS_DIR} -gt 80 ]; then
    echo "run.sh: $ZEL_SIM_CANBUS_DIR is too long a path for the bus's sockets;" >&2
    echo "  set ZEL_SIM_CANBUS_DIR to a directory of your own with a shorter path" >&2
    exit 1
  fi
  mkdir -p -m 700 "$ZEL_SIM_CANBUS_DIR"
fi
echo "run.sh: simulated CAN bus in $ZEL_SIM_CANBUS_DIR"

cd "$node"
exec "$top/build/run/src/ZelApp/$app"
