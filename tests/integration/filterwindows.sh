#!/bin/sh
# What the moving averages' windows take together, on the running program
# of a board with 256 MB of RAM: their budget is a sixteenth of it (16 MB).
# A file of twenty entries of the largest window (2097152 points, 16 MB
# each) makes the first; every later one is refused with the reason (its
# file and line) before anything is allocated, and the node's resident
# memory grows by about one window, not twenty. A small window is refused
# as well while the budget is full. The dump holds the one window made.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work filterwindows

{
  printf 'ZEL:CFG_2.0::\nMEANFILTER:\n'
  i=1
  while [ "$i" -le 20 ]; do
    printf -- '-name "Big%d" -size 2097152\n' "$i"
    i=$((i + 1))
  done
  printf -- '-name "Small" -size 4\nCFG_END\n'
} >"$work/big.cfg"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

start_node "$mirt" mirt ZEL_SIM_RAM_MB=256
before=$(rss)
ask "cfg load big.cfg" "loading config file 'big.cfg' ->" 600 || fail "no answer to the load"
after=$(rss)
answer | grep -qF "loading config file 'big.cfg' ->  error" || fail "the load did not fail: $(answer)"
answer | grep -q "^big.cfg(3)" && fail "the first window was refused: $(answer)"
# Lines 4 to 23: the other nineteen windows and the small one.
line=4
while [ "$line" -le 23 ]; do
  answer | grep -qxF "big.cfg($line): filter windows full: 16384 of 16384 kB taken" ||
    fail "line $line not refused with the reason: $(answer)"
  line=$((line + 1))
done
grown=$(((after - before) / 1024))
echo "resident memory: ${before} kB before the load, ${after} kB after (+${grown} MB)"
# ThreadSanitizer keeps shadow memory of four times what the program
# touches: one full budget then shows as about 80 MB, twenty windows
# unbounded as well over a gigabyte.
limit=48
[ -n "${TSAN_OPTIONS:-}" ] && limit=160
[ "$grown" -lt "$limit" ] || fail "the load took ${grown} MB"

ask "cfg dump ZEL MEANFILTER" "CFG_END" || fail "no dump"
answer | grep -qF -- '-name "Big1" -size 2097152' || fail "the window made is not in the dump: $(answer)"
answer | grep -q 'Big2\|Small' && fail "a refused window is in the dump: $(answer)"
kill -0 "$pid" 2>/dev/null || fail "program ended"
kill_program
echo "PASS: the windows together stay within a sixteenth of the RAM; each entry past it is refused with the reason"
exit 0
