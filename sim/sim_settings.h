// Settings of the simulated board for its own parts (see sim_platform.cpp).
#pragma once

#include <string>

namespace zelplat {

// The setting's value, read afresh from the environment or the settings
// file; "" when it is not set. Any thread.
std::string SimSetting(char const* name);

}  // namespace zelplat
