#!/bin/sh
# Runs an integration script with the program's threads at their real-time
# priorities, all on CPU 0, as on the single-CPU board: under SCHED_FIFO a
# new thread runs at once, which shows start-up races that ZEL_NO_RT=1 hides.
# Where the machine refuses SCHED_FIFO, the script runs as it stands.
if chrt -f 1 true 2>/dev/null && taskset -c 0 true 2>/dev/null; then
  echo "real-time priorities, CPU 0"
  ZEL_IT_RT=1
  export ZEL_IT_RT
  exec taskset -c 0 "$@"
fi
echo "real-time scheduling refused here: threads under SCHED_OTHER"
exec "$@"
