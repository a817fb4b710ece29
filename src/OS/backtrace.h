// Back-traces of the calling thread or of another thread of the process.
//
// Any thread may call it. Another thread is asked through SIGUSR1 (the
// handler is installed on first use) and given 2 s of real time to answer.
#pragma once

#include <pthread.h>
#include <cstdio>

// Writes the symbols of the thread's stack to out (0 = the caller), or a
// line saying why there is none.
void linuxHlpTaskBackTraceShow(pthread_t thread, FILE* out);
