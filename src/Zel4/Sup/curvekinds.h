// The kinds of configured curve that a curve name may name, for
// BaseCfgType<ZelCurve>::Find and GetName: the linear curves first, then the
// index curves. The device keywords that name a curve (zelcfgkeys) and the
// curve keywords themselves (linkcfg) read it here.
#pragma once

#include "Zel4/Sup/indextable.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/zelcurve.h"
#include "lib/core/cfg/cfgtemplates.h"

// A curve by configuration name: the linear curves first, then the index
// curves.
template <>
struct CfgBaseKinds<ZelCurve> {
  using List = CfgKindList<LinearCurve, IndexCurve>;
};
