// The simulated board's stand-in for the main computer's NFS exports (see
// RunBoardProgram in platform.h): ZEL_SIM_NFS_ROOT names a host directory
// whose directories play the exports; a mount becomes a symbolic link.
#pragma once

#include <cstdio>
#include <string>

namespace zelplat {

// Answers an NFS tool's command line when the setting is given: true with
// *status (and the tool's output on out, may be null) when it did; false
// for every other line, or without the setting. what: the host change made
// (a link made or removed), empty when none.
bool SimNfsAnswer(std::string const& line, FILE* out, int* status, std::string* what);

}  // namespace zelplat
