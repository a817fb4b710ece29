// Exit-handler chain, fault handlers and Ctrl-C time.
#pragma once

#include <cstdint>

#include "OS/fault.h"

// An exit handler does its own work (for example driving outputs safe) and
// then calls the handler it replaced, so the default handler runs last.
typedef int (*linuxExitHandler)(char const* reason);

linuxExitHandler linuxHandlerInstall(linuxExitHandler handler);
// linuxExceptionHandler, which runs the chain, is declared in OS/fault.h.

// Time (linuxHlpClockMs) of the last Ctrl-C.
uint32_t LastCtrlC();

// Installs the handlers of hardware faults (SIGILL, SIGFPE, SIGBUS,
// SIGSEGV), the Ctrl-C time stamp (SIGINT) and the terminate handler,
// ignores SIGXFSZ (a write beyond the file-size limit fails with EFBIG)
// and SIGPIPE (a write to a FIFO or socket without a reader fails with EPIPE),
// names the calling thread "Main" and takes the process baselines. Called by main
// of each program; test binaries keep their own signal handling.
void linuxOsInit();

// Called when the process ends normally (an atexit function) before it frees
// what exit handlers may still use: waits for exit chains running on other
// threads to finish (fatal runs and runs without a reason alike), after
// which no chain starts any more: a fatal call waits as for any ending
// process, a call without a reason from another thread returns 0 at once
// without running the handlers. False when nothing may be freed: the
// calling thread is itself inside the exit chain (a handler called exit),
// or a chain of another thread did not finish within 10 s and may still
// run.
bool linuxExitChainClose();
