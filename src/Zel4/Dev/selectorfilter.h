// The selector filter: a digital filter that is also a device. It forwards
// everything to one filter of a family of registered filters whose names
// are its own name followed by a number ("Sel1", "Sel2", ... for "Sel"),
// chosen at run time by writing that number to its signal 4 "FilterNo";
// each switch hands history and limits over (filters/selectorfilter.h), so
// the loop's output does not jump. Number 0 is the pass-through filter.
//
// Device side: 4 signals, 2 parameters (the base's, not supported).
// Signal 4 "FilterNo" (unit integer): reads the current number; writing
// selects (a number without a family member: event 3226, refused; a member
// that will not take this filter as its user: event 3206, refused).
// Status: 2 while the filter has a user. Connection 1 "User": the device of
// the device-signal slot that uses this filter, with that signal.
//
// Threads: as the two bases say; "FilterNo" is written from the shell,
// the protocol or the configuration thread. The device and the filter
// register under the same name (at most 31 characters); the configuration
// creates it and never deletes it.
#pragma once

#include "Zel4/Dev/zeldevice.h"
#include "filters/selectorfilter.h"
#include "lib/core/cfg/cfgtemplates.h"

class SelectorFilter : public SelectorFilterBase, public ZelDevice {
 public:
  static constexpr int kSigFilterNo = 4;
  static constexpr int kSignalLast = 4;
  static constexpr int kParamLast = 2;

  // The name is cut to kFilterNameMax characters for both registries.
  explicit SelectorFilter(char const* name);
  ~SelectorFilter() override;

  // The filter's name (the device's, too).
  const char* Name() const override;
  uint32_t Status() const override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool Write(int sig, double value, uint32_t time) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;

  // The registered filter named this filter's name followed by the decimal
  // number n (case ignored; the first found wins); null when none.
  DigitalFilter* FindMember(unsigned n) const;
};

// "SELECTORFILTER": name (required, cut to 31 characters); no other
// attribute. A name already used by a device or a filter: "dupl name".
// Write-back: the name only.
template <> const char* const CfgType<SelectorFilter>::TypeName;
template <> SelectorFilter* CfgType<SelectorFilter>::Create() const;
template <> bool CfgType<SelectorFilter>::Recall(SelectorFilter* obj) const;
