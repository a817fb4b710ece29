#!/bin/sh
# ./run.sh refuses a bad command line with its usage line and exit code 2,
# before it installs, configures or builds anything: board types it has no
# bring-up for (or of the other program), MAC ids outside 0..63, values
# that are no whole decimal numbers, an option without its value, unknown
# arguments. A board type given by the setting ZEL_SIM_BOARD_TYPE (in the
# environment or the settings file) instead of the option is refused the
# same way. "--help" prints the usage line and exits 0.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (neither used)
set -u
. "$(dirname "$0")/../support/integration.sh"

top=$(cd "$(dirname "$0")/../.." && pwd)
make_work runargs
# A cmake that only notes that it was called: no case may get that far.
mkdir "$work/bin"
printf '#!/bin/sh\necho "$*" >>"%s/cmake.called"\nexit 1\n' "$work" >"$work/bin/cmake"
chmod +x "$work/bin/cmake"

printf '# a settings file\n ZEL_SIM_BOARD_TYPE = 21 \n' >"$work/settings21"
printf 'ZEL_SIM_BOARD_TYPE=17\nZEL_SIM_BOARD_TYPE=0x11\n' >"$work/settingshex"

# Each case: the settings in the environment ("-" none; @work@ is the work
# directory), the arguments, what is wrong and, where given, what the reason
# line must say.
n=0
while IFS='|' read -r envs args why says; do
  [ -n "$envs" ] || continue
  n=$((n + 1))
  [ "$envs" = - ] && envs=""
  envs=$(printf '%s' "$envs" | sed "s|@work@|$work|g")
  # A setting of the caller's own must not decide a case.
  # shellcheck disable=SC2086
  env -u ZEL_SIM_BOARD_TYPE -u ZEL_SIM_SETTINGS PATH="$work/bin:$PATH" $envs "$top/run.sh" $args \
    >"$work/case.out" 2>"$work/case.err" </dev/null
  rc=$?
  [ "$rc" = 2 ] || { cat "$work/case.out" "$work/case.err"; fail "$envs run.sh $args ($why): exit $rc, not 2"; }
  grep -q "^usage: ./run.sh \[--mirt|--nalb\] \[--board-type N\] \[--macid N\]" "$work/case.err" ||
    { cat "$work/case.err"; fail "$envs run.sh $args ($why): no usage line"; }
  grep -q "^run.sh: " "$work/case.err" || { cat "$work/case.err"; fail "$envs run.sh $args ($why): no reason given"; }
  [ -z "$says" ] || grep "^run.sh: " "$work/case.err" | grep -qF "$says" ||
    { cat "$work/case.err"; fail "$envs run.sh $args ($why): the reason does not say '$says'"; }
  [ ! -e "$work/cmake.called" ] || fail "$envs run.sh $args ($why) went on to cmake"
done <<'EOF'
-|--board-type abc|not a number
-|--board-type 99|no such board type|zelapp-mirt does not run on board type 99
-|--board-type 21|a board type without bring-up
-|--board-type 23|the Nalb board's type for zelapp-mirt
-|--nalb --board-type 17|a Mirt board type for zelapp-nalb
-|--board-type 17x|trailing letters
-|--board-type -1|negative|board type '-1' is not a number from 0 to 255
-|--board-type 256|above 255|board type '256' is not a number from 0 to 255
-|--board-type|option without value
-|--macid 200|MAC id above 63
-|--macid 64|MAC id just above 63|MAC id '64' is not a number from 0 to 63
-|--macid 0x10|hexadecimal
-|--macid +5|a sign
-|--macid|option without value
-|--board-type 17 --macid|value missing at the end
-|--nalb --macid 5|the Nalb board is node 1
-|--mac 5|unknown option
-|extra|a word that is no option
ZEL_SIM_BOARD_TYPE=21||the setting: a board type without bring-up
ZEL_SIM_BOARD_TYPE=21|--mirt --macid 5|the setting, with other options
ZEL_SIM_BOARD_TYPE=23||the setting: the Nalb board's type for zelapp-mirt
ZEL_SIM_BOARD_TYPE=17|--nalb|the setting: a Mirt board type for zelapp-nalb
ZEL_SIM_BOARD_TYPE=abc||the setting: not a number
ZEL_SIM_BOARD_TYPE=0x11||the setting: hexadecimal
ZEL_SIM_BOARD_TYPE=300||the setting: above 255|board type '300' (ZEL_SIM_BOARD_TYPE) is not a number from 0 to 255
ZEL_SIM_SETTINGS=@work@/settings21||the settings file: a board type without bring-up
ZEL_SIM_SETTINGS=@work@/settingshex||the settings file: its last value, hexadecimal
EOF

PATH="$work/bin:$PATH" "$top/run.sh" --help >"$work/help.out" 2>&1 </dev/null || fail "--help: exit $?"
grep -q "^usage: ./run.sh " "$work/help.out" || fail "--help printed no usage line"
[ ! -e "$work/cmake.called" ] || fail "--help went on to cmake"
echo "PASS: run.sh refused $n bad command lines with its usage line and exit code 2, building nothing"
exit 0
