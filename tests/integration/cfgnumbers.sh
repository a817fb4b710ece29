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
#     attribute ("unknown token").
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
echo "PASS: numbers with trailing characters are taken and warned about; a word for a number is named"
exit 0
