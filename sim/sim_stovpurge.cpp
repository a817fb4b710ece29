// Placeholder until this part of the model is built.
#include "sim_models.h"

namespace zelplat {
void SimInstallStovPurge(int) {}
}  // namespace zelplat
