// Part of the simulated Mirt board's model (sim_models.h).
#include "sim_models.h"

namespace zelplat {

void SimInstallMirtCore(int) {}

}  // namespace zelplat

namespace zelplat {

bool SimIoFpgaLoaded() { return true; }

}  // namespace zelplat
