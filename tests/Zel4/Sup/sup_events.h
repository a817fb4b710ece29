// Domain events and file checks for the curve tests.
#pragma once

#include <filesystem>
#include <string>

#include "tests/Zel4/domain_events.h"

namespace suptest {

using domtest::Event;
using domtest::EventCatcher;

// True when a temporary file of a whole-file replacement is left in dir.
inline bool TempLeftIn(std::string const& dir) {
  for (auto const& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") return true;
  return false;
}

}  // namespace suptest
