// Data directories of the node through the program's hook.
#include "Zel4/Dev/zelpath.h"

#include <atomic>

namespace {

dstr NoPath(ZelPath::Path) { return dstr(""); }

std::atomic<ZelPath::Hook> hook{NoPath};

}  // namespace

void ZelPath::CreatePathHook(Hook h) { hook.store(h ? h : NoPath); }

dstr ZelPath::HomePath(Path kind) { return hook.load()(kind); }
