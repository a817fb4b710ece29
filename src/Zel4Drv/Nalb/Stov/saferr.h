// The latched safety faults of the Stov FPGA: eight groups of 16 bits,
// each with two registers (0: latched at a hub edge, 1: the normal one) and
// an acknowledge word, from FPGA word 609 on, four words a group. Each
// pass posts the event of every set bit of one register, then acknowledges
// the bit. Group 6 (purge) belongs to the purge supervision.
//
// Threads: made by the hub; every pass runs on the supervision task (the
// hub's 250 ms step), the only writer of the acknowledge words.
#pragma once

#include <array>
#include <cstdint>

#include "OS/platform/regwin.h"
#include "lib/util/sup/port.h"

class SystemPort;

namespace stov {

// Bit names of error group g (1..8): 16 texts, null for a bit without a name.
const char* const* ErrGroupBitNames(int group);
// First word of group g (1..8): 609 + 4 (g - 1).
constexpr unsigned ErrGroupWord(int group) { return 609u + 4u * static_cast<unsigned>(group - 1); }

class SafErrorSup {
 public:
  enum ErrorRegister : unsigned { kEdgeRegister = 0, kNormalRegister = 1 };
  static constexpr int kGroups = 8;

  // Makes "Safety/ErrGroup1" .. "5", "7" and "8" on register 0 of their
  // groups.
  explicit SafErrorSup(zelplat::RegWindow* win);
  ~SafErrorSup();
  SafErrorSup(SafErrorSup const&) = delete;
  SafErrorSup& operator=(SafErrorSup const&) = delete;

  // One pass: register 0 after an edge, else register 1.
  void ReportFwDetectedError(bool edge);

  void ReportPowerTempFault(ErrorRegister r);
  void ReportHardwareFault(ErrorRegister r);
  void ReportEnableChain(ErrorRegister r);
  void ReportDualRunChain(ErrorRegister r);
  void ReportMotorRunChOpen(ErrorRegister r);
  void ReportProcessConflict(ErrorRegister r);
  void ReportProcessOpen(ErrorRegister r);
  void ReportGlitchFault(ErrorRegister r);

  bool FirstPass() const { return firstPass; }

 private:
  // Posts and acknowledges the set named bits first..last of group g.
  void ReportBits(int group, unsigned first, unsigned last, ErrorRegister r);

  zelplat::RegWindow* win;
  std::array<Port*, kGroups> reg0{};
  std::array<Port*, kGroups> reg1{};
  std::array<Port*, kGroups> ack{};
  std::array<SystemPort*, kGroups> devices{};
  bool firstPass = true;
};

}  // namespace stov
