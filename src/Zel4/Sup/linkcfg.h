// Configuration keywords of the device domain that create no device:
//
//   "LINEARCURVE"  -name -factor [-offset]            a named LinearCurve
//   "INDEXTABLE"   -name -use_file [-silent] [-tolerance] [-default]
//                                                     a named IndexCurve
//   "FILTERASSIGN" -path -use_filter                  gives a slot its filter
//   "PARAMETER"    -path -value                       sets a device parameter
//   "CONNECTION"   -from -to [-invert] [-use_curve | -use_table]
//                                                     links two signals
//
// The curves are found later by their configuration name ("use_curve",
// "use_table": BaseCfgType<ZelCurve>::Find, linear curves first). A dump
// writes a linear curve as name, offset, factor and an index curve as name,
// its file name inside the index-table directory, tolerance and default.
// The acting keywords write back what lives on of their work, so that a dump
// loaded on a fresh node sets up the same:
//   FILTERASSIGN  each assignment an entry made that still holds (the slot
//                 or device signal still has that filter);
//   PARAMETER     each settable parameter of every registered device that
//                 a PARAMETER entry set or whose value differs from its
//                 default, with its present value (devices in name order,
//                 parameters by number); a value its range or a float
//                 cannot carry back is left out;
//   CONNECTION    each connection an entry made whose devices still exist,
//                 with its options (invert, the curve under the key it was
//                 read with). Connections that devices make themselves
//                 (deviation alarms) or the protocol makes are not written.
// Each keyword's attributes are one table (linkcfg.cpp) that both the
// reading and the writing back go through.
//
// Every refusal is a configuration message of the entry (file and line). An
// acting entry that fails undoes nothing an earlier step did (a device that
// a name made on demand stays); a curve entry that fails leaves no curve.
//
// Threads: Create and Recall run on the thread that loads or dumps a
// configuration, under the configuration engine lock.
#pragma once

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Sup/connect.h"
#include "Zel4/Sup/curvekinds.h"
#include "Zel4/Sup/indextable.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/zelcurve.h"
#include "lib/core/cfg/cfgtemplates.h"

class DigitalFilter;

// Tags of the acting keywords.
struct FilterAssign {};
struct Parameter {};

// What an acting entry keeps for the dump.
template <>
struct DynCfgEntry<FilterAssign> {
  dstr path;                       // as read; for a device signal "device/Signal"
  dstr filter;                     // the filter's name (the text read when it has none)
  const DigitalFilter* held = nullptr;  // compared only, never called
  uint32_t device = 0;             // a device signal's device handle; 0 for a filter user
  int signal = 0;
};
template <>
struct DynCfgEntry<Parameter> {
  uint32_t device = 0;   // handle
  int par = 0;
};
template <>
struct DynCfgEntry<Connection> {
  uint32_t source = 0;   // device handles
  int s = 0;
  uint32_t target = 0;
  int t = 0;
  bool invert = false;
  ZelCurve* curve = nullptr;   // null: none
  bool table = false;          // the curve was named with "use_table"
};

// "LINEARCURVE": factor (required, not 0: "factor value cannot be null"),
// offset (default 0).
template <> const char* const NamedCfgType<LinearCurve>::TypeName;
template <> LinearCurve* NamedCfgType<LinearCurve>::Create() const;
template <> void NamedCfgType<LinearCurve>::Recall(LinearCurve* obj) const;

// "INDEXTABLE": use_file (required; a name relative to the index-table
// directory: an empty or absolute name, a ".." component or a name too long
// for the table's path is refused with IndexTable::CheckName's reason),
// tolerance (default 0.001), default (a number, or the quoted word
// "OneToOne" or "Interpolate"; another word reports "invalid default param"
// and leaves 0; default 0). The curve reports unmatched look-ups unless
// "default" was given in any form or "silent" is set.
template <> const char* const NamedCfgType<IndexCurve>::TypeName;
template <> IndexCurve* NamedCfgType<IndexCurve>::Create() const;
template <> void NamedCfgType<IndexCurve>::Recall(IndexCurve* obj) const;

// "FILTERASSIGN": path names a registered filter user or "device/Signal";
// use_filter names a filter, or a coefficient set that the shared help
// filter then holds. Messages: "dupl filter assign" (the user holds a filter
// already), "filter not found", the path itself (no such device or signal),
// "set filter error" (the slot refused the filter).
template <> const char* const DynCfgType<FilterAssign>::TypeName;
template <> int DynCfgType<FilterAssign>::Create() const;
template <> bool DynCfgType<FilterAssign>::Recall();
// The same path; a device signal's device gone.
template <> bool DynCfgType<FilterAssign>::SamePlace(const Entry& a, const Entry& b);
template <> bool DynCfgType<FilterAssign>::Gone(const Entry& e);

// "PARAMETER": path "device/Parameter", value within the parameter's range.
// Messages: the path itself, "param not settable", "param too low",
// "param too high" (neither touches the device), "set param err".
template <> const char* const DynCfgType<Parameter>::TypeName;
template <> int DynCfgType<Parameter>::Create() const;
template <> bool DynCfgType<Parameter>::Recall();
// The same parameter of the same device; the device gone.
template <> bool DynCfgType<Parameter>::SamePlace(const Entry& a, const Entry& b);
template <> bool DynCfgType<Parameter>::Gone(const Entry& e);

// "CONNECTION": from and to are signal references ("device:Signal", or a
// device alone for its signal 3); invert is a flag; use_curve, else
// use_table, names the curve. Messages: the reference itself, "curve not
// found", "connection failed".
template <> const char* const DynCfgType<Connection>::TypeName;
template <> int DynCfgType<Connection>::Create() const;
template <> bool DynCfgType<Connection>::Recall();
// The same source and target signals; either device gone.
template <> bool DynCfgType<Connection>::SamePlace(const Entry& a, const Entry& b);
template <> bool DynCfgType<Connection>::Gone(const Entry& e);

// Resolves a signal reference: the text (at most 63 characters of it) up to
// its last ":" names a device (ZelDevice::FindOrCreate), the rest a signal
// of that device by name, ignoring case, among its numbers 1 to SignalLast;
// without ":" the signal is 3. False when the device or the signal is not
// found.
bool ParseSignalRef(const dstr& text, ZelDevice** device, int* signal);

// Resolves a path "device/Name" (at most 63 characters of it, cut at the
// last "/"): the device by ZelDevice::FindOrCreate, the name among the
// device's signal names (params false) or parameter names (params true) of
// the numbers 0 to SignalLast or ParamLast, ignoring case. False when there
// is no "/", no such device or no such name.
bool ParseDevicePath(const dstr& text, bool params, ZelDevice** device, int* number);
