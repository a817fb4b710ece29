#!/bin/sh
# ./run.sh refuses a bad command line with its usage line and exit code 2,
# before it installs, configures or builds anything: board types it has no
# bring-up for (or of the other program), MAC ids outside 0..63, values
# that are no whole decimal numbers, an option without its value, unknown
# arguments. "--help" prints the usage line and exits 0.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (neither used)
set -u
. "$(dirname "$0")/../support/integration.sh"

top=$(cd "$(dirname "$0")/../.." && pwd)
make_work runargs
# A cmake that only notes that it was called: no case may get that far.
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/cmake.called"\nexit 1\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

n=0
while IFS='|' read -r args why; do
  [ -n "$args" ] || continue
  n=$((n + 1))
  # shellcheck disable=SC2086
  PATH="$work/bin:$PATH" "$top/run.sh" $args >"$work/case.out" 2>"$work/case.err" </dev/null
  rc=$?
  [ "$rc" = 2 ] || { cat "$work/case.out" "$work/case.err"; fail "run.sh $args ($why): exit $rc, not 2"; }
  grep -q "^usage: ./run.sh \[--mirt|--nalb\] \[--board-type N\] \[--macid N\]" "$work/case.err" ||
    { cat "$work/case.err"; fail "run.sh $args ($why): no usage line"; }
  grep -q "^run.sh: " "$work/case.err" || { cat "$work/case.err"; fail "run.sh $args ($why): no reason given"; }
  [ ! -e "$work/cmake.called" ] || fail "run.sh $args ($why) went on to cmake"
done <<'EOF'
--board-type abc|not a number
--board-type 99|no such board type
--board-type 21|a board type without bring-up
--board-type 23|the Nalb board's type for zelapp-mirt
--nalb --board-type 17|a Mirt board type for zelapp-nalb
--board-type 17x|trailing letters
--board-type -1|negative
--board-type|option without value
--macid 200|MAC id above 63
--macid 64|MAC id just above 63
--macid 0x10|hexadecimal
--macid +5|a sign
--macid|option without value
--board-type 17 --macid|value missing at the end
--nalb --macid 5|the Nalb board is node 1
--mac 5|unknown option
extra|a word that is no option
EOF

PATH="$work/bin:$PATH" "$top/run.sh" --help >"$work/help.out" 2>&1 </dev/null || fail "--help: exit $?"
grep -q "^usage: ./run.sh " "$work/help.out" || fail "--help printed no usage line"
[ ! -e "$work/cmake.called" ] || fail "--help went on to cmake"
echo "PASS: run.sh refused $n bad command lines with its usage line and exit code 2, building nothing"
exit 0
