// Operating-system layer, all of it: clocks and sleeping (clock.h), threads
// and their records (threads.h), the process lock and mutexes (locks.h),
// semaphores (semaphore.h), message queues (mailbox.h), back-traces
// (backtrace.h) and status-publishing system calls (syswrap.h). New code
// includes the header it needs.
//
// Results of the plain functions: 0 success, 2 time-out or busy, 1 other
// failure. Time-outs are signed ms: -1 waits for ever, 0 polls, a positive
// value waits that long, any other negative value is an expired time-out.
#pragma once

#include "OS/backtrace.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/mailbox.h"
#include "OS/semaphore.h"
#include "OS/syswrap.h"
#include "OS/threads.h"
