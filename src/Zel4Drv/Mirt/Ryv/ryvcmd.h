// The maintenance-shell command "ryv" of the RYV board: dumps of the
// dual-port RAM, the calibration backup operations, a memory test of the
// RAM's log area and motor tests. Results: 0 success, 3 illegal parameter,
// 4 failure; lines it does not know do nothing and give 0.
//
// Threads: runs on a shell thread. Long operations (backup, motor
// response) wait on the DSP or sleep; they take no lock a real-time thread
// waits for.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Zel4Drv/Bsp/fpgaarea.h"
#include "sysutil/USERCMD/usercmd.h"

class RyvCmd : public UserCmd {
 public:
  explicit RyvCmd(const FpgaArea& dpr);
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

  // The memory test on `bytes` bytes of 16-bit words from word `first` of
  // the area: data bus, address bus, device; the first failure ends it.
  static bool MemTest(const FpgaArea& area, unsigned first, unsigned bytes, FILE* out);

 private:
  // The sub-commands.
  int MotorTest(TokenList& words, FILE* out);
  int CalibDump(TokenList& words, FILE* out);
  int CreateBackup(TokenList& words, FILE* out);
  int InstallBackup(TokenList& words, FILE* out);
  int RtDump(TokenList& words, FILE* out);
  int FilterSelect(TokenList& words, FILE* out);
  int MagDump(TokenList& words, FILE* out);
  int Power(TokenList& words, FILE* out);
  int AdDump(TokenList& words, FILE* out);
  int TempDump(TokenList& words, FILE* out);
  int PressureDump(TokenList& words, FILE* out);
  int Motors(TokenList& words, FILE* out);
  int DprTest(TokenList& words, FILE* out);
  int MotorResponse(TokenList& words, FILE* out);
  uint16_t Word(unsigned w) const;

  const FpgaArea dpr;
};
