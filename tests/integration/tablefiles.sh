#!/bin/sh
# Files that a configuration names and the node reads whole: index tables
# (INDEXTABLE, MCENGINE) and event catcher definitions (ELOGCATCHER). A file
# past its size bound, or one whose items do not fit what all such files
# together may hold, is refused with the reason (its configuration file and
# line) before anything is read into memory, and the node's resident memory
# stays bounded; files that fit load as before. A file changed past the
# bounds while the node runs keeps what was loaded and says why (3261).
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work tablefiles
mkdir "$work/index"

# A table of 300000 points (3.4 MB), one of 9000 points within 64 kB, a
# small one; definition files of 6000 lines (past 64 kB), of 5000 (within
# 64 kB, more than all catchers may hold) and of 2.
awk 'BEGIN { for (i = 0; i < 300000; i++) printf "%d,%d\n", i, i }' >"$work/index/huge.txt"
awk 'BEGIN { for (i = 0; i < 9000; i++) printf "%d,\n", i }' >"$work/index/full.txt"
printf '0,0\n10,5\n' >"$work/index/small.txt"
awk 'BEGIN { for (i = 0; i < 6000; i++) printf "133259 \"*pattern%05d*\"\n", i }' >"$work/huge.def"
awk 'BEGIN { for (i = 0; i < 5000; i++) printf "%d \"x\"\n", 10001 + i }' >"$work/many.def"
printf '133259 "*bat07*"\n133261\n' >"$work/small.def"
huge=$(stat -c %s "$work/index/huge.txt")
hugedef=$(stat -c %s "$work/huge.def")

{
  printf 'ZEL:CFG_2.0::\nINDEXTABLE:\n'
  printf -- '-name "Huge" -use_file "huge.txt"\n'
  printf -- '-name "Small" -use_file "small.txt" -default "Interpolate"\n'
  i=1
  while [ "$i" -le 20 ]; do
    printf -- '-name "Full%d" -use_file "full.txt"\n' "$i"
    i=$((i + 1))
  done
  printf 'MCENGINE:\n-name "Mc1" -use_file "huge.txt"\n'
  printf 'ELOGCATCHER:\n-name "CatchHuge" -use_file "huge.def"\n'
  printf -- '-name "CatchMany" -use_file "many.def"\n'
  printf -- '-name "CatchSmall" -use_file "small.def"\n'
  printf 'CFG_END\n'
} >"$work/tab.cfg"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"; }

start_node "$mirt" mirt
before=$(rss)
ask "cfg load tab.cfg" "loading config file 'tab.cfg' ->" 600 || fail "no answer to the load"
after=$(rss)
grown=$(((after - before) / 1024))
echo "resident memory: ${before} kB before the load, ${after} kB after (+${grown} MB)"
answer | grep -qF "loading config file 'tab.cfg' ->  error" || fail "the load did not fail: $(answer)"

# Line: reason (the table's 7 first copies take 63000 of the 65536 items).
while IFS='|' read -r line why; do
  answer | grep -qxF "tab.cfg($line): $why" || fail "line $line not refused with '$why': $(answer)"
done <<EOT
3|file too big: $huge of 65536 bytes
12|index tables full: 9000 items, 2534 of 65536 free
24|index tables full: 9000 items, 2534 of 65536 free
26|file too big: $huge of 65536 bytes
28|file too big: $hugedef of 65536 bytes
29|catch definitions full: 5000, 4096 of 4096 free
EOT
for line in 4 5 11 30; do
  answer | grep -q "^tab.cfg($line)" && fail "line $line was refused: $(answer)"
done
# ThreadSanitizer keeps shadow memory of four times what the program
# touches.
limit=16
[ -n "${TSAN_OPTIONS:-}" ] && limit=80
[ "$grown" -lt "$limit" ] || fail "the load took ${grown} MB"

ask "zel CatchSmall wp" "ListSize" || fail "no catcher made from the small file"
answer | grep -qF "   3) ListSize    : 2" || fail "small definition file not loaded: $(answer)"
ask "cfg dump ZEL" "CFG_END" || fail "no dump"
answer | grep -qF -- '-name "Small" -use_file "small.txt"' || fail "the small table is not in the dump"
answer | grep -qF -- '-name "Full7" -use_file "full.txt"' || fail "the seventh full table is not in the dump"
answer | grep -q '"Huge"\|"Full8"\|"Mc1"\|"CatchHuge"\|"CatchMany"' && fail "a refused entry is in the dump: $(answer)"
echo "PASS: files past the bounds are refused with the reason, the others load"

# While the node runs: a definition file grown past its bound leaves the
# definitions loaded and says why.
send "zel elog"
cp "$work/huge.def" "$work/small.def"
sleep 1
ask "zel CatchSmall wp" "ListSize" || fail "catcher gone"
answer | grep -qF "   3) ListSize    : 2" || fail "the grown file replaced the definitions: $(answer)"
poll "zel elog" "file too big: $hugedef of 65536 bytes" || fail "no event for the grown definition file"
# A table file grown past its bound: the same.
cp "$work/index/huge.txt" "$work/index/small.txt"
poll "zel elog" "file too big: $huge of 65536 bytes" || fail "no event for the grown table file"
kill -0 "$pid" 2>/dev/null || fail "program ended"
echo "PASS: a file changed past the bounds keeps what was loaded and says why"

# A FIFO at a table's file: never read, and said once (event 3259), however
# many look-ups the writes through a curve connection make.
mkfifo "$work/index/fifo.txt"
cat >"$work/fifo.cfg" <<'CFG'
ZEL:CFG_2.0::
VARIABLEDEVICE:
-name "FifoSrc" -unit 81
-name "FifoDst" -unit 81
INDEXTABLE:
-name "FifoTab" -use_file "fifo.txt" -silent
CONNECTION:
-from "FifoSrc:SetPoint" -to "FifoDst:SetPoint" -use_curve "FifoTab"
CFG_END
CFG
send "zel elog"
from=$(lines)
ask "cfg load fifo.cfg" "loading config file 'fifo.cfg' -> created" 300 || fail "the FIFO table not loaded: $(answer)"
writes=40
i=0
while [ "$i" -lt "$writes" ]; do
  send "zel FifoSrc ws SetPoint $i 0"
  i=$((i + 1))
done
ask "zel FifoDst ws" "SetPoint" || fail "no answer after the writes"
sleep 1
send "zel elog"
ask "ver" "Build Name" || fail "no answer"
events=$(since "$from" | grep -c "code=3259, arg1=index/fifo.txt")
echo "FIFO at the table's file, $writes writes through a curve connection: $events event(s) 3259"
[ "$events" -eq 1 ] || fail "$events events 3259 for the FIFO"
kill -0 "$pid" 2>/dev/null || fail "program ended"
kill_program
echo "PASS: a FIFO at a table's file is said once"
exit 0
