// The hooks of the lower layers that the start-up leaves at their default,
// each with what will fill it and what its default does meanwhile. Every
// other hook the running program needs is filled by the start-up, in the
// order zelinit.cpp lists; this table is the one place that names the rest.
#pragma once

namespace zelinit {

struct PendingHook {
  const char* hook;       // the setter
  const char* filledBy;   // what will fill it
  const char* meanwhile;  // what the default does
};

inline constexpr PendingHook kPendingHooks[] = {
    // Waiting for a later component: no component of this system installs
    // a handler of unknown shell words yet; the hook stays for the one that
    // will (a command family that takes words of its own).
    {"UserCmd::SetErrorHandler", "a later component that handles unknown shell words",
     "the shell reports unknown words itself"},
};

}  // namespace zelinit
