// Reset-handler chain and the board reset.
//
// Components that must act before the board resets (unmounting shares,
// driving outputs safe) install a handler; ResetSystem calls them all in
// chain order. BspResetEnable adds, at the end of the chain, the handler that
// resets the board itself (on the simulated board this is only recorded).
#pragma once

// A reset handler; reason 0 is a cold reset, 1 a warm one.
typedef void (*ResetHandler)(int reason);

struct ResetChainEntry;

// Adds a handler at the end of the chain when atEnd is non-zero, else at its
// front. Returns the chain entry, null when no memory (or no handler).
ResetChainEntry* ResetHandlerInstall(ResetHandler handler, int atEnd);

// Calls every handler in chain order with the reason (0 cold, 1 warm).
void ResetSystem(int reason);

// Installs (once) the handler that resets the board: a cold board reset for
// reason 0, a warm one for reason 1.
void BspResetEnable();

// The board support's reset operation (code 0 cold, 1 warm), installed by
// the board support once it has started; from then on the chain's last
// handler ends in it instead of BspReset. Null goes back to BspReset. Any
// thread.
typedef void (*BspResetHook)(int code);
void SetBspResetHook(BspResetHook hook);

// The platform's board reset, until the board support has started: 1 cold,
// 0 warm. Runs "reboot -f" through the platform (recorded on the simulated
// board).
void BspReset(int cold);
