// Bringing the device domain "ZEL" to life, in two phases.
//
// Phase 1 (zelInit with the new domain): registers every configuration
// keyword of the domain, in the order in which the domain looks them up and
// writes them back. It must run before any configuration is read.
//
// Phase 2 (zelInit with null): prints "Zel Initialize" and
// " - starting regulation", starts the domain threads and the event log,
// the fixed-device managers of the field bus and the protocol's command
// families (where this program has them), the "zel" sub-commands, the shell
// commands "digin", "digout", "cfg" and "qal", the event-log view "zel elog", the
// calibrators, and last " - starting supervision" with the supervisor. It
// fills the hooks of the lower layers that the running program needs, in
// one visible order (zelinit.cpp lists every hook of the program and who
// fills it; pendinghooks.h those left at their default).
// The start-up skips it on a board whose initialisation failed: such a node
// has keywords but no regulation and none of these commands.
//
// Both phases run once, on the main thread during start-up. Everything made
// lives until the process ends.
#pragma once

#include <cstdio>

class ZelDomain;

void zelInit(ZelDomain* domain);

// Where phase 2 prints its progress lines (standard output unless set; for
// tests).
void zelInitSetOutput(FILE* out);
