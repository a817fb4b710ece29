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
    // None by design.
    {"UserCmd::SetErrorHandler", "nothing: left empty on purpose",
     "the shell reports unknown words itself"},
};

}  // namespace zelinit
