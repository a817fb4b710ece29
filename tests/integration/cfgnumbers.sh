#!/bin/sh
# Numbers with characters after them in a configuration file, on the
# running program loading copies of the demo configuration:
#   - "-unit 8l" and "-value 8.5x" are taken as 8 and 8.5, as the reader
#     takes a number's leading characters, and the load warns about each on
#     the console and in the event log (event 3006, warning) with the file,
#     the line, the attribute and the whole token; the load is counted as
#     before ("created 8 item(s)", a success in "cfg status");
#   - "-unit 1e2" and "-unit 81.9" are warned about the same way;
#   - "-unit abc" is named as not a number before the line fails at the
#     attribute ("unknown token");
#   - numbers that do not fit, on a node whose board reports 16 MB of RAM:
#     a window larger than a sixteenth of it is refused before anything is
#     allocated; sizes, units and factors beyond their type, "nan" and
#     "inf" are named (event 3006) and not taken; "-0", "010", "0x10" and
#     "1e-50" are taken as 0, 10, 16 and 0 (the last with a warning); a
#     PARAMETER whose value is refused or missing leaves the parameter
#     alone, an INDEXTABLE whose tolerance is refused makes no table; the
#     shell's tuning and curve commands refuse what a float cannot hold;
#     the dump holds no "nan" or "inf" and loads on a fresh node without a
#     message; a size of 4294967297 is refused at once.
#   $1 path of zelapp-mirt, $2 path of zelapp-nalb (not used)
set -u
. "$(dirname "$0")/../support/integration.sh"

programs mirt "$@"
make_work cfgnumbers
demo=$(cd "$(dirname "$0")/../../demo" && pwd)

# A copy of the demo configuration with the sed expression $2 applied, as
# file $1 in the work directory.
variant() { sed "$2" "$demo/zel.cfg" >"$work/$1"; }
variant trailing.cfg 's/-name "FlowTarget" -unit 81/-name "FlowTarget" -unit 8l/; s/MaxVal" -value 8$/MaxVal" -value 8.5x/'
variant word.cfg 's/-name "FlowTarget" -unit 81/-name "FlowTarget" -unit abc/'
printf 'ZEL:CFG_2.0::\nVARIABLEDEVICE:\n-name "Vexp" -unit 1e2\nVARIABLEDEVICE:\n-name "Vfrac" -unit 81.9\nCFG_END\n' \
  >"$work/more.cfg"
grep -qF -- '-unit 8l' "$work/trailing.cfg" && grep -qF -- '-value 8.5x' "$work/trailing.cfg" &&
  grep -qF -- '-unit abc' "$work/word.cfg" || fail "the demo configuration is not as this script expects"

# The fixed text $2 in the event log "zel elog" (which it empties).
elog_has() {
  ask "zel elog" "\$0" || fail "no event log"
  answer | grep -qF -- "$1"
}

# ---- -unit 8l, -value 8.5x
start_node "$mirt" mirt
ask "cfg load trailing.cfg" "loading config file 'trailing.cfg' ->" 300 || fail "no answer to the load"
answer | grep -qxF "trailing.cfg(3): Trailing characters ignored -unit '8l'" ||
  fail "no warning for -unit 8l: $(answer)"
answer | grep -qxF "trailing.cfg(11): Trailing characters ignored -value '8.5x'" ||
  fail "no warning for -value 8.5x: $(answer)"
answer | grep -qF "loading config file 'trailing.cfg' -> created 8 item(s)" || fail "load not counted as before: $(answer)"
ask "cfg status" "cfg items created" || fail "no cfg status"
answer | grep -qF "success cfg loads = 1" && answer | grep -qxF "failure cfg loads = 0" ||
  fail "cfg status: $(answer)"
ask "zel elog" "\$0" || fail "no event log"
answer | grep -qF "unit=13, warn, code=3006, arg1=Trailing characters ignored, arg2=unit, arg3=8l, arg4=trailing.cfg, arg5=3" ||
  fail "no event 3006 for -unit 8l: $(answer)"
answer | grep -qF "unit=13, warn, code=3006, arg1=Trailing characters ignored, arg2=value, arg3=8.5x, arg4=trailing.cfg, arg5=11" ||
  fail "no event 3006 for -value 8.5x: $(answer)"
# The values stay as the reader takes them: unit 8, limit 8.5.
ask "zel AtomLimit wp" "MaxVal" || fail "no parameter listing"
answer | grep -F "MaxVal" | grep -qF "8.50" || fail "MaxVal not 8.5: $(answer | grep -F MaxVal)"
ask "cfg dump ZEL" "CFG_END" || fail "no dump"
answer | grep -qF -- '-name "FlowTarget" -unit 8' || fail "FlowTarget's unit not 8: $(answer | grep -F FlowTarget)"

# ---- -unit 1e2, -unit 81.9
ask "cfg load more.cfg" "loading config file 'more.cfg' ->" 300 || fail "no answer to the load"
answer | grep -qxF "more.cfg(3): Trailing characters ignored -unit '1e2'" || fail "no warning for -unit 1e2: $(answer)"
answer | grep -qxF "more.cfg(5): Trailing characters ignored -unit '81.9'" || fail "no warning for -unit 81.9: $(answer)"
answer | grep -qF "loading config file 'more.cfg' -> created 2 item(s)" || fail "more.cfg: $(answer)"
ask "cfg dump ZEL" "CFG_END" || fail "no dump"
answer | grep -qF -- '-name "Vexp" -unit 1 ' && answer | grep -qF -- '-name "Vfrac" -unit 81 ' ||
  fail "units not 1 and 81: $(answer | grep -F -- '-name "V')"

# ---- -unit abc
kill_program
start_node "$mirt" mirt
ask "cfg load word.cfg" "loading config file 'word.cfg' ->" 300 || fail "no answer to the load"
answer | grep -qxF "word.cfg(3): Not a number -unit 'abc'" || fail "the value is not named: $(answer)"
answer | grep -qF "word.cfg(3,20): unknown token '-unit'" || fail "the line does not fail at the attribute: $(answer)"
ask "zel elog" "\$0" || fail "no event log"
answer | grep -qF "unit=13, error, code=3006, arg1=Not a number, arg2=unit, arg3=abc, arg4=word.cfg, arg5=3" ||
  fail "no event 3006 for -unit abc: $(answer)"
# ---- numbers that do not fit: 16 MB of RAM hold windows of 131072 points
cat >"$work/fit.cfg" <<'CFG'
ZEL:CFG_2.0::
MEANFILTER:
-name "FitRam" -size 131073
-name "FitMax" -size 131072
PIDCOEFF:
-name "FitNan" -kp nan -ti inf
-name "FitBig" -kp 1e400
-name "FitZero" -kp -0 -ti 1e-50
-name "FitPid" -kp 2
IIRCOEFF:
-name "FitIir" -b0 nan -a1 -inf
-name "FitHex" -b0 0x10
VARIABLEDEVICE:
-name "FitUnit" -unit 4294967296
-name "FitOct" -unit 010
PIDFILTER:
-name "FitPidF" -use_coeff "FitPid"
REGULATOR:
-name "FitReg" -use_output "Anout1" -use_input "Anin1"
FILTERASSIGN:
-path "FitReg/RegGain" -use_filter "FitPidF"
LINEARCURVE:
-name "FitLin" -factor 2
LIMITALARM:
-name "FitAlarm" -supervise "Anin2"
PARAMETER:
-path "FitAlarm/MaxVal" -value 5
PARAMETER:
-path "FitAlarm/MaxVal" -value 1e400
PARAMETER:
-path "FitAlarm/HighWarn" -value -0
PARAMETER:
-path "FitAlarm/MaxVal"
INDEXTABLE:
-name "FitTab" -use_file "fit.txt" -tolerance 1e400
CFG_END
CFG
kill_program
start_node "$mirt" mirt ZEL_SIM_RAM_MB=16
ask "cfg load fit.cfg" "loading config file 'fit.cfg' ->" 300 || fail "no answer to the load"
for line in "fit.cfg(3): size range err" \
  "fit.cfg(6): Not a number -kp 'nan'" "fit.cfg(6): Not a number -ti 'inf'" "fit.cfg(6,16): unknown token '-kp'" \
  "fit.cfg(7): Number out of range -kp '1e400'" "fit.cfg(7,16): unknown token '-kp'" \
  "fit.cfg(8): Number rounded to 0 -ti '1e-50'" \
  "fit.cfg(11): Not a number -b0 'nan'" "fit.cfg(11): Not a number -a1 '-inf'" "fit.cfg(11,16): unknown token '-b0'" \
  "fit.cfg(14): Number out of range -unit '4294967296'" "fit.cfg(14,17): unknown token '-unit'" \
  "fit.cfg(29): Number out of range -value '1e400'" "fit.cfg(33): Attribute not found -value" \
  "fit.cfg(35): Number out of range -tolerance '1e400'"; do
  answer | grep -qxF -- "$line" || fail "no line \"$line\": $(answer)"
done
[ "$(answer | grep -c '^fit.cfg(')" = 15 ] || fail "other messages: $(answer | grep '^fit.cfg(')"
answer | grep -qF "loading config file 'fit.cfg' ->  error" || fail "fit.cfg not failed: $(answer)"
ask "zel ld all" "totally" || fail "no device list"
answer | grep -qF -- "-FitUnit" || fail "FitUnit not made with its default unit"
ask "zel FitAlarm wp" "HighWarn" || fail "no parameter listing"
answer | grep -F "MaxVal" | grep -qF "5.00" || fail "MaxVal not left at 5: $(answer | grep -F MaxVal)"
answer | grep -F "HighWarn" | grep -qF " 0.00" || fail "HighWarn not 0: $(answer | grep -F HighWarn)"

# The shell's siblings refuse what a float cannot hold and change nothing:
# Ti at its default (3.4e38) raised by 10 %, a curve factor of 1e300.
ask "zel FitPid cff pid 1 +10" "parameters for FitPid" || fail "no answer to cff pid"
answer | grep -qF "** failed setting pid factors **" || fail "cff pid not refused: $(answer)"
answer | grep -qxF "Kp       -> 2" || fail "cff pid changed kp: $(answer)"
ask "zel FitLin wp factor 1e300" "'1e300' is out of range" || fail "wp factor 1e300 not refused: $(answer)"
ask "zel FitLin cv 3 1e300" "'1e300' is out of range" || fail "cv offset 1e300 not refused: $(answer)"
ask "zel FitLin cv" "FitLin factor" || fail "no answer to cv"
answer | grep -qF "FitLin factor: 2  offset: 0" || fail "the curve changed: $(answer)"

# The dump holds only what the readers take, as they took it, and loads on
# a fresh node without a message.
ask "cfg dump dump.cfg" "saving active config" 300 || fail "no dump"
wait_for "$work/dump.cfg" "CFG_END" 30 || fail "dump not written"
grep -qiE ' (-?nan|-?inf)' "$work/dump.cfg" && fail "dump holds nan or inf: $(grep -iE 'nan|inf' "$work/dump.cfg")"
for want in '-name "FitMax" -size 131072 ' '-name "FitZero" -kp 0 -ti 0 ' '-name "FitHex" -b0 16 ' \
  '-name "FitOct" -unit 10 ' '-name "FitNan" -kp 1 -ti 3.4028235e+38 ' '-name "FitPid" -kp 2 -ti 3.4028235e+38 ' \
  '-name "FitLin" -offset 0 -factor 2 '; do
  grep -qF -- "$want" "$work/dump.cfg" || fail "dump without '$want': $(cat "$work/dump.cfg")"
done
grep -qF "FitRam" "$work/dump.cfg" && fail "FitRam was made"
grep -qF "FitTab" "$work/dump.cfg" && fail "FitTab was made: $(grep -F FitTab "$work/dump.cfg")"
kill_program
start_node "$mirt" mirt ZEL_SIM_RAM_MB=16
ask "cfg load dump.cfg" "loading config file 'dump.cfg' ->" 300 || fail "no answer to the reload"
answer | grep -q '^dump.cfg(' && fail "the dump does not load as it was written: $(answer)"
answer | grep -qE "loading config file 'dump.cfg' -> created [0-9]+ item" || fail "reload: $(answer)"

# A size beyond a long used to become a window of 2^31 - 1 points (16 GB):
# it is refused at once.
printf 'ZEL:CFG_2.0::\nMEANFILTER:\n-name "FitHuge" -size 4294967297\nCFG_END\n' >"$work/huge.cfg"
ask "cfg load huge.cfg" "loading config file 'huge.cfg' ->" 300 || fail "no answer to the huge size"
answer | grep -qxF "huge.cfg(3): Number out of range -size '4294967297'" && answer | grep -qxF "huge.cfg(3): size range err" ||
  fail "size 4294967297: $(answer)"
echo "PASS: numbers with trailing characters are taken and warned about; a word for a number is named;" \
  "numbers that do not fit are refused, never clamped, and the dump loads again"
exit 0
