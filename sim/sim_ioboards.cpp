// Part of the simulated Mirt board's model (sim_models.h).
#include "sim_models.h"

namespace zelplat {

void SimInstallIoBoards(int) {}

}  // namespace zelplat
