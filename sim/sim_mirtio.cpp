// Part of the simulated Mirt board's model (sim_models.h).
#include "sim_models.h"

namespace zelplat {

void SimInstallMirtIo(int) {}

}  // namespace zelplat
