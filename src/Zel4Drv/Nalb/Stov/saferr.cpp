// The latched safety faults of the Stov FPGA.
#include "Zel4Drv/Nalb/Stov/saferr.h"

#include "OS/elog.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4Drv/Nalb/Stov/stovword.h"

namespace stov {

namespace {

// Each group table holds exactly 16 texts indexed by bit number. A null entry, such as group 1 bit
// 15, marks a bit that ReportBits neither posts nor acknowledges.
constexpr const char* kGroup1[16] = {"MODE_SEL_OK_N", "PNL_ES", "TPU_ES", "ES_INPUT", "ES_RESET", "TPU_EN",
                                     "EXT_TMS", "EXT_AMS", "MON", "EXT_DS", "GMS", "RUN_CH", "BRAKE_CH",
                                     "RUN_CH_FB", "BRAKE_CH_FB", nullptr};
constexpr const char* kGroup2[16] = {"EXT_CAB_ILCK", "EXT_HV_ILCK", "CAB_CH", "HV_CH", "CABIN_CH_FB", "HV_CH_FB",
                                     "AUX_RUN_CH", nullptr, "CAB_ILCK1", "CAB_ILCK2", "HV_ILCK1", "HV_ILCK2",
                                     nullptr, nullptr, nullptr, nullptr};
constexpr const char* kGroup3[16] = {"KM1_Error", "KM2_Error", "KM101_Error", "KM102_Error", "RUN_CH1", "RUN_CH2",
                                     "BRAKE_CH1", "BRAKE_CH2", "CABIN_CH1", "CABIN_CH2", "HV_CH1", "HV_CH2",
                                     "SYS2_ILCK", "MAIN_RLY", nullptr, nullptr};
constexpr const char* kGroup4[16] = {"ResetEmyStop", "TPU_ERROR", "HORVComNotOK", "GOSKComNotOK", "MAN1_ENA",
                                     "MAN2_ENA", "ENABLE1", "SW_STOV_ENA", "ENABLE2_1", "ENABLE2_2",
                                     "STOV_HORV_WD", "PARL_SW_WD", "GLITCH_TEST", "TPU_HOT_PLUG",
                                     "PDB_FAN_NOT_OK", nullptr};
constexpr const char* kGroup5[16] = {"EMY_24V_OK", "FAILSAFE_24V_OK", "IO_24V_OK", "24V_SYS_ENA", "24V_IO_ENA",
                                     "12V_ENA", "12V_TPU", "BATT_LOW", "TRAFO_TEMP", "CABINET_TEMP",
                                     "FAN1_NOT_OK", "FAN2_NOT_OK", "FAN3_NOT_OK", "FAN4_NOT_OK", "FAN5_NOT_OK",
                                     "FAN6_NOT_OK"};
constexpr const char* kGroup6[16] = {"Sys1P1", "Sys1P2", "Sys1P3High", "Sys1P3Low", "Sys2P1", "Sys2P2",
                                     "Sys2P3High", "Sys2P3Low", "PurgeNotOK", "PurgeCfgError", "PurgeDiv",
                                     "PurgeOutError", "PurgeShutDown", nullptr, nullptr, nullptr};
constexpr const char* kGroup7[16] = {"EmyPanel", "EmyPendant", "EmyExt", "DelayedStop", "HwRelayOpen",
                                     "ServoDiscSys1", "ServoDiscSys2", nullptr, "CabInterlock", "HvOn",
                                     "HvInterlock", "ProcInterlock", "AuxInterlock", "Sys2Interlock", nullptr,
                                     nullptr};
constexpr const char* kGroup8[16] = {"GlEsInputs", "GlModeStop", "GlDlyStop", "GlGmStop", "GlRunChHorv",
                                     "GlRunChGosk", nullptr, nullptr, "GlCabIlck", "GlHvIlck", "GlExtSys2IlckIn",
                                     "GlExtProcessIlck", "GlAuxRunCh", nullptr, nullptr, nullptr};
// Indexed by group minus one, so group 1 is kGroup1. ErrGroupBitNames, the constructor and
// ReportBits all rely on this order.
constexpr const char* const* kGroupNames[8] = {kGroup1, kGroup2, kGroup3, kGroup4,
                                               kGroup5, kGroup6, kGroup7, kGroup8};

// When a row's event is posted.
enum class When : uint8_t {
  // Posts on passes over either register.
  Always,
  EdgeOnly,         // register 0
  NormalOnly,       // register 1
  EdgeOrNotWord0,   // register 0, or FPGA word 0 is not 9
  NotFirstNormal,   // not in the first pass with register 1
};

// The events of bits first..last of a group: event code (+ codeStep per
// bit), arguments "i" a1 (+ a1Step per bit) or "ii" a1, a2.
struct EventRow {
  int group;
  unsigned first;
  unsigned last;
  Elog::etype kind;   // 0: the bit is only acknowledged
  int module;
  int code;
  int codeStep;
  int args;
  int a1;
  int a1Step;
  int a2;
  When when;
};

constexpr Elog::etype E = Elog::error;
constexpr Elog::etype W = Elog::warning;
constexpr Elog::etype S = Elog::state_change;
// ReportBits skips posting for a row of this kind, yet it still acknowledges the row's bits.
constexpr Elog::etype kNone = static_cast<Elog::etype>(0);

// Rows are searched in order by RowOf, and the first row whose group and bit range cover a bit
// wins, so ranges within one group must not overlap. A named bit with no row, such as group 1 bit
// 5, is only acknowledged. For example, the group 3 row for bits 4..11 has code 7214, codeStep 1,
// one argument, a1 1 and a1Step 0, so it posts code 7216 with argument 1 for bit 6.
constexpr EventRow kRows[] = {
    // group 7: motor and run chains open
    {7, 0, 2, S, 2, 501, 1, 0, 0, 0, 0, When::Always},
    {7, 3, 3, S, 2, 505, 0, 0, 0, 0, 0, When::Always},
    {7, 4, 4, E, 2, 507, 0, 0, 0, 0, 0, When::EdgeOnly},
    {7, 5, 5, E, 2, 563, 0, 2, 1, 0, 1, When::Always},
    {7, 6, 6, E, 2, 563, 0, 2, 2, 0, 1, When::Always},
    // group 7: process chains open
    {7, 8, 8, S, 2, 572, 0, 0, 0, 0, 0, When::NormalOnly},
    {7, 9, 9, S, 2, 577, 0, 0, 0, 0, 0, When::NormalOnly},
    {7, 10, 10, S, 2, 571, 0, 0, 0, 0, 0, When::NormalOnly},
    {7, 11, 13, S, 2, 574, 1, 0, 0, 0, 0, When::NormalOnly},
    // group 4: enable chain
    {4, 0, 0, E, 2, 562, 0, 0, 0, 0, 0, When::Always},
    {4, 1, 1, E, 2, 570, 0, 0, 0, 0, 0, When::Always},
    {4, 2, 2, E, 2, 581, 0, 0, 0, 0, 0, When::Always},
    {4, 3, 3, E, 2, 582, 0, 1, 1, 0, 0, When::Always},
    {4, 4, 4, E, 2, 558, 0, 2, 1, 0, 1, When::EdgeOrNotWord0},
    {4, 5, 5, E, 2, 558, 0, 2, 2, 0, 1, When::EdgeOrNotWord0},
    {4, 6, 9, kNone, 0, 0, 0, 0, 0, 0, 0, When::Always},
    {4, 10, 10, E, 2, 584, 0, 0, 0, 0, 0, When::Always},
    {4, 11, 11, E, 2, 583, 0, 0, 0, 0, 0, When::NotFirstNormal},
    {4, 12, 12, E, 2, 550, 0, 0, 0, 0, 0, When::Always},
    {4, 13, 13, E, 2, 591, 0, 0, 0, 0, 0, When::Always},
    {4, 14, 14, W, 3, 7261, 0, 1, 7, 0, 0, When::Always},
    // group 1: dual run chain
    {1, 0, 0, E, 2, 534, 0, 0, 0, 0, 0, When::Always},
    {1, 1, 3, E, 2, 525, 1, 0, 0, 0, 0, When::EdgeOnly},
    {1, 4, 4, E, 3, 7246, 0, 0, 0, 0, 0, When::Always},
    {1, 6, 6, E, 2, 521, 0, 0, 0, 0, 0, When::Always},
    {1, 8, 8, E, 2, 536, 0, 0, 0, 0, 0, When::Always},
    {1, 9, 9, E, 2, 531, 0, 0, 0, 0, 0, When::Always},
    {1, 11, 12, E, 3, 7242, 1, 0, 0, 0, 0, When::Always},
    {1, 13, 14, E, 3, 7244, 1, 1, 1, 0, 0, When::Always},
    // group 2: process conflicts
    {2, 0, 0, E, 2, 529, 0, 0, 0, 0, 0, When::Always},
    {2, 1, 1, E, 2, 528, 0, 0, 0, 0, 0, When::Always},
    {2, 2, 3, E, 3, 7228, 1, 0, 0, 0, 0, When::Always},
    {2, 4, 5, E, 3, 7240, 1, 1, 1, 0, 0, When::Always},
    {2, 6, 6, E, 2, 535, 0, 0, 0, 0, 0, When::Always},
    {2, 8, 10, E, 3, 7224, 1, 0, 0, 0, 0, When::Always},
    {2, 11, 11, E, 3, 7227, 0, 0, 0, 0, 0, When::Always},
    // group 3: hardware faults
    {3, 0, 3, E, 3, 7210, 1, 0, 0, 0, 0, When::Always},
    {3, 4, 11, E, 3, 7214, 1, 1, 1, 0, 0, When::Always},
    {3, 12, 12, E, 3, 7222, 0, 1, 1, 0, 0, When::Always},
    {3, 13, 13, E, 3, 7223, 0, 1, 1, 0, 0, When::Always},
    // group 5: power and temperature
    {5, 0, 2, E, 3, 7200, 1, 0, 0, 0, 0, When::Always},
    {5, 3, 5, E, 3, 7203, 1, 1, 1, 0, 0, When::Always},
    {5, 6, 6, E, 3, 7206, 0, 0, 0, 0, 0, When::Always},
    {5, 7, 7, E, 3, 7207, 0, 0, 0, 0, 0, When::NormalOnly},
    {5, 8, 9, W, 3, 7208, 1, 0, 0, 0, 0, When::Always},
    {5, 10, 13, W, 3, 7247, 0, 1, 1, 1, 0, When::Always},
    {5, 14, 15, W, 3, 7248, 0, 1, 5, 1, 0, When::Always},
    // group 8: glitches
    {8, 0, 5, E, 3, 7249, 1, 0, 0, 0, 0, When::Always},
    {8, 8, 10, E, 3, 7255, 1, 0, 0, 0, 0, When::Always},
    {8, 11, 11, E, 3, 7258, 0, 0, 0, 0, 0, When::Always},
    {8, 12, 12, E, 3, 7259, 0, 0, 0, 0, 0, When::Always},
};

// Linear scan over kRows. It returns null when no row covers the bit, which ReportBits treats as
// acknowledge-only.
const EventRow* RowOf(int group, unsigned bit) {
  for (const EventRow& r : kRows)
    if (r.group == group && bit >= r.first && bit <= r.last) return &r;
  return nullptr;
}

// k is the bit's offset inside the row's range, so bit == first gives the row's base code and
// argument. For example, the group 7 row 0..2 with code 501 and step 1 posts 503 for bit 2. The
// group 5 row 10..13 keeps code 7247 but gives a1 = 1 + 1 * 2 = 3 for bit 12, with a2 1.
void Post(const EventRow& row, unsigned bit) {
  int const k = static_cast<int>(bit - row.first);
  int const code = row.code + row.codeStep * k;
  int const a1 = row.a1 + row.a1Step * k;
  // args 0 sends no arguments, 1 sends a1 as one integer, and any other count sends a1 and a2 as
  // two integers. a2 never steps with the bit.
  switch (row.args) {
    case 0: Elog::Send(row.kind, row.module, code, 0, nullptr); break;
    case 1: {
      TagVaList a[1];
      a[0].tag = 'd';
      a[0].value.d = a1;
      Elog::Send(row.kind, row.module, code, 1, a);
      break;
    }
    default: {
      TagVaList a[2];
      a[0].tag = 'd';
      a[0].value.d = a1;
      a[1].tag = 'd';
      a[1].value.d = row.a2;
      Elog::Send(row.kind, row.module, code, 2, a);
      break;
    }
  }
}

}  // namespace

// Any group outside 1..8 yields null. Group 6 still has names here, though the constructor makes
// no ports for it.
const char* const* ErrGroupBitNames(int group) {
  return group >= 1 && group <= 8 ? kGroupNames[group - 1] : nullptr;
}

SafErrorSup::SafErrorSup(zelplat::RegWindow* w) : win(w) {
  // One entry per group at index g - 1. The null at index 5 is never read because group 6 is
  // skipped.
  static constexpr const char* kDeviceNames[kGroups] = {"Safety/ErrGroup1", "Safety/ErrGroup2", "Safety/ErrGroup3",
                                                        "Safety/ErrGroup4", "Safety/ErrGroup5", nullptr,
                                                        "Safety/ErrGroup7", "Safety/ErrGroup8"};
  // The words of group g start at ErrGroupWord(g): for g = 3 that is 617 for register 0, 618 for
  // register 1 and 619 for the acknowledge word. Group 6 is skipped, so its slots stay null and
  // ReportBits returns at once for it.
  for (int g = 1; g <= kGroups; ++g) {
    if (g == 6) continue;
    unsigned const base = ErrGroupWord(g);
    reg0[g - 1] = new HwDiPort(FpgaWord(win, base), 0);
    reg1[g - 1] = new HwDiPort(FpgaWord(win, base + 1), 0);
    ack[g - 1] = HwDoRwPort::FindOrCreate(FpgaWord(win, base + 2));
    devices[g - 1] = ZelDevice::Make<SystemPort>(dstr(kDeviceNames[g - 1]), *reg0[g - 1], kGroupNames[g - 1]);
  }
}

// Devices are destroyed before the ports they were made on are deleted. The acknowledge ports come
// from FindOrCreate and are not deleted here.
SafErrorSup::~SafErrorSup() {
  for (SystemPort*& d : devices) {
    if (d != nullptr) ZelDevice::Destroy(d);
    d = nullptr;
  }
  for (Port* p : reg0) delete p;
  for (Port* p : reg1) delete p;
}

void SafErrorSup::ReportBits(int group, unsigned first, unsigned last, ErrorRegister r) {
  // Picks register 0 or 1 of the group. For group 6 the slots are null, so the call does nothing.
  Port* in = (r == kEdgeRegister ? reg0 : reg1)[group - 1];
  Port* out = ack[group - 1];
  if (in == nullptr || out == nullptr) return;
  // All 16 bits are read once, and bits first..last are handled from that one snapshot.
  WORD const bits = in->GetAt(0, 16);
  const char* const* names = kGroupNames[group - 1];
  for (unsigned b = first; b <= last; ++b) {
    // Clear bits and bits without a name are left alone: they are neither posted nor acknowledged.
    if (((bits >> b) & 1u) == 0 || names[b] == nullptr) continue;
    // A named bit with no row, or with a row of kind kNone such as group 4 bits 6..9, is
    // acknowledged without an event.
    if (const EventRow* row = RowOf(group, b); row != nullptr && row->kind != kNone) {
      bool post = true;
      switch (row->when) {
        case When::Always: break;
        case When::EdgeOnly: post = r == kEdgeRegister; break;
        case When::NormalOnly: post = r == kNormalRegister; break;
        // FPGA word 0 is read for each such bit. On a normal pass the event is posted only when
        // that word is not 9.
        case When::EdgeOrNotWord0: post = r == kEdgeRegister || ReadFpgaWord(win, 0) != 9; break;
        // firstPass stays true for the whole first normal pass, because ReportFwDetectedError
        // clears it only after every group is done.
        case When::NotFirstNormal: post = !(firstPass && r == kNormalRegister); break;
      }
      if (post) Post(*row, b);
    }
    // Every set named bit is acknowledged, whether or not its event was posted.
    out->SetBit(static_cast<WORD>(b), true);
  }
}

// Group 4 bit 14 is handled here rather than by ReportEnableChain, whose range stops at 13; bit 15
// of group 4 has no name.
void SafErrorSup::ReportPowerTempFault(ErrorRegister r) {
  ReportBits(5, 0, 15, r);
  ReportBits(4, 14, 14, r);
}
void SafErrorSup::ReportHardwareFault(ErrorRegister r) { ReportBits(3, 0, 15, r); }
void SafErrorSup::ReportEnableChain(ErrorRegister r) { ReportBits(4, 0, 13, r); }
void SafErrorSup::ReportDualRunChain(ErrorRegister r) { ReportBits(1, 0, 15, r); }
// Bits 0..7 of group 7 are the motor and run chains; bit 7 has no name, so it is skipped. Bits
// 8..15 go to ReportProcessOpen.
void SafErrorSup::ReportMotorRunChOpen(ErrorRegister r) { ReportBits(7, 0, 7, r); }
void SafErrorSup::ReportProcessConflict(ErrorRegister r) { ReportBits(2, 0, 15, r); }
void SafErrorSup::ReportProcessOpen(ErrorRegister r) { ReportBits(7, 8, 15, r); }
void SafErrorSup::ReportGlitchFault(ErrorRegister r) { ReportBits(8, 0, 15, r); }

// The order of these calls fixes the order of the events posted within one pass.
void SafErrorSup::ReportFwDetectedError(bool edge) {
  ErrorRegister const r = edge ? kEdgeRegister : kNormalRegister;
  ReportPowerTempFault(r);
  ReportHardwareFault(r);
  ReportEnableChain(r);
  ReportDualRunChain(r);
  ReportMotorRunChOpen(r);
  ReportProcessConflict(r);
  ReportProcessOpen(r);
  ReportGlitchFault(r);
  // Only a normal pass ends the first pass, so edge passes made before it leave firstPass true.
  if (r == kNormalRegister) firstPass = false;
}

}  // namespace stov
