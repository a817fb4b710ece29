// What a thread needs of the fault handling: reporting a fatal fault and a
// stack to report a stack overflow on. The exit-handler chain behind them
// (exchandler.h) lies above the threads, which call these.
#pragma once

// Calls the current exit handler; with the default handler at the end of the
// chain this does not return unless reason is null. Once the process has
// begun to exit (linuxExitChainClose), a call without a reason from a thread
// other than the exiting one returns 0 without running the handlers.
//
// Only one thread at a time runs the chain for a fatal reason: a fatal call
// from another thread meanwhile waits (the process is ending), and a second
// fatal call from the thread already in the chain (a fault inside an exit
// handler) writes the report at once and ends the process.
int linuxExceptionHandler(char const* reason);

// Gives the calling thread an alternate signal stack (unless it already has
// one), so that a stack overflow in it can still be reported. linuxOsInit
// does this for the main thread; threads call it first thing when they start.
// The stack is released when the thread ends.
void linuxFaultStackInstall();
