# Shared by the integration scripts (POSIX sh, sourced): a work directory of
# the script's own, a program started in it with its console on a fifo,
# waiting for its output and ending it. The script sets $work with
# make_work; $pid is the running program ("" when none).

# The absolute path of file $1.
abspath() { (cd "$(dirname "$1")" 2>/dev/null && echo "$(pwd)/$(basename "$1")"); }

# Makes the work directory "zel-$1.XXXXXX" in $TMPDIR (or /tmp) and sets
# $work and $pid; ends the script when that fails.
# When the script ends, the program is ended and the directory removed
# (after the script's own cleanup_more, when it defines one).
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/zel-$1.XXXXXX") || { echo "FAIL: no temp dir" >&2; exit 1; }
  pid=""
  trap end_work EXIT
  trap 'exit 1' INT TERM
}

end_work() {
  command -v cleanup_more >/dev/null 2>&1 && cleanup_more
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
  rm -f "$work/in"
  mkfifo "$work/in" || fail "mkfifo"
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
  exec 3>&- 2>/dev/null
}
