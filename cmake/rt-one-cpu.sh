#!/bin/sh
# Runs an integration script with the program's threads at their real-time
# priorities, all on one CPU, as on the single-CPU board: under SCHED_FIFO a
# new thread runs at once, which shows start-up races that ZEL_NO_RT=1 hides.
# The CPU is the one CTest hands the script from the test command's resource
# file (one script per CPU at a time); without one, CPU 0. Scripts that pin
# their own programs find it in ZEL_IT_CPU.
# Where the machine refuses SCHED_FIFO, the script runs as it stands.
cpu=0
case "${CTEST_RESOURCE_GROUP_0_CPUS:-}" in
  id:*) cpu=${CTEST_RESOURCE_GROUP_0_CPUS#id:}; cpu=${cpu%%,*} ;;
esac
# The script and what it starts run at a higher weight (nice -10, where
# allowed) than the unit tests that the scheduler places on the same CPU:
# pinned, they could not move away, and a busy test command would stretch
# their waits many times over.
if chrt -f 1 true 2>/dev/null && taskset -c "$cpu" true 2>/dev/null; then
  echo "real-time priorities, CPU $cpu"
  ZEL_IT_RT=1
  ZEL_IT_CPU=$cpu
  export ZEL_IT_RT ZEL_IT_CPU
  # ThreadSanitizer's lock-order detector guards its graph with a spin lock
  # that waits by sched_yield: a thread spinning there at a higher real-time
  # priority never lets a lower one that holds it run on, and on one CPU the
  # program then stands still for good. Runs here go without that detector
  # (the unit tests and the unpinned scripts keep it).
  # Its symbolizer opens the name "linux-vdso.so.1" relative to the working
  # directory, which for a node that mounts the shared data directory lies
  # on its own FUSE mount: a driver thread of that mount that reports a race
  # then waits on the mount it serves, and the report never comes out; the
  # test hangs instead of failing. Reports here name
  # program offsets instead (addr2line -f -C -i -e <program> <offset>).
  TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS }detect_deadlocks=0 symbolize=0"
  export TSAN_OPTIONS
  if nice -n -10 true 2>/dev/null; then
    exec nice -n -10 taskset -c "$cpu" "$@"
  fi
  exec taskset -c "$cpu" "$@"
fi
echo "real-time scheduling refused here: threads under SCHED_OTHER"
exec "$@"
