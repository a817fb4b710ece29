// Delegation of slow work (file loads and the like) from device code to a
// background worker of the protocol layer.
//
// The protocol layer, built above the domain, owns two delegate workers (a
// high- and a low-priority one) and installs them here with
// SetZelDelegateHook at start-up. Device code calls ZelDelegate and never
// sees the protocol layer.
//
// Threads: any thread may call ZelDelegate. SetZelDelegateHook is called at
// start-up (and by tests) while no ZelDelegate call is in progress.
#pragma once

// Runs function on a copy of the size bytes at data on the delegate worker
// of the given priority (high false: the low-priority worker). Called on
// that worker itself, it runs the function at once and returns true;
// otherwise it queues the copy for the worker and returns whether it could
// be queued (false: the function will not run). The copy is taken before
// the call returns, so data may live on the caller's stack; the function
// gets a pointer to the copy, aligned for any type, valid for the call.
//
// Until a hook is installed, the function runs at once on the calling
// thread on a copy of the data and the result is true.
bool ZelDelegate(void (*function)(void*), const void* data, unsigned size, bool high);

// What a delegate worker layer provides: the same contract as ZelDelegate.
// A hook copies the data before it returns.
using ZelDelegateHook = bool (*)(void (*function)(void*), const void* data, unsigned size, bool high);

// Installs hook (null: run on the caller again); returns the hook before.
ZelDelegateHook SetZelDelegateHook(ZelDelegateHook hook);
