// Configuration keywords of the filters and coefficient sets:
//   "PIDCOEFF"   -name -kp -ti -td -pw -dw      (defaults 1, largest float, 0, 1, 1)
//   "IIRCOEFF"   -name -b0 -b1 -b2 -a1 -a2      (defaults pass-through: b0 1, rest 0)
//   "PIDFILTER"  -name -use_coeff               (a PID set by name)
//   "IIRFILTER"  -name -use_coeff               (an IIR set by name)
//   "MEANFILTER" -name -size                    (number of points, at least 1)
// A refused entry reports its reason as a configuration message and creates
// nothing. A dump writes every attribute above, so that it reads back into
// equal objects; a filter without a named set is left out of it.
#pragma once

#include "filters/filter.h"
#include "lib/core/cfg/cfgtemplates.h"

template <> const char* const CfgType<PIDCoeff>::TypeName;
template <> PIDCoeff* CfgType<PIDCoeff>::Create() const;
template <> bool CfgType<PIDCoeff>::Recall(PIDCoeff* obj) const;

template <> const char* const CfgType<IIRCoeff>::TypeName;
template <> IIRCoeff* CfgType<IIRCoeff>::Create() const;
template <> bool CfgType<IIRCoeff>::Recall(IIRCoeff* obj) const;

template <> const char* const CfgType<PIDFilter>::TypeName;
template <> PIDFilter* CfgType<PIDFilter>::Create() const;
template <> bool CfgType<PIDFilter>::Recall(PIDFilter* obj) const;

template <> const char* const CfgType<IIRFilter>::TypeName;
template <> IIRFilter* CfgType<IIRFilter>::Create() const;
template <> bool CfgType<IIRFilter>::Recall(IIRFilter* obj) const;

template <> const char* const CfgType<MovingAverage>::TypeName;
template <> MovingAverage* CfgType<MovingAverage>::Create() const;
template <> bool CfgType<MovingAverage>::Recall(MovingAverage* obj) const;
