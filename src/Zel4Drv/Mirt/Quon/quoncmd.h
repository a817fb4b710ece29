// The maintenance-shell command "quon" of the high-voltage controller board,
// in its two forms: QuonCmd for the board whose DSP talks in telegrams
// (QUON-02) and QuonACmd for the board whose DSP shares a dual-port RAM with
// the CPU (QUON-02B). The board's bring-up registers the one that fits.
//
// Both dump the DSP's state, drive the link and LED tests, reset the DSP or
// the FPGA and switch the cascade test. The cascade sub-commands go to the
// board's high-voltage device (QuonHvDevice::Current()).
//
// Results: 0 success, 2 no sub-command, 3 unknown sub-command or word,
// 4 the action failed (no telegram interface, no device, a telegram or a
// register access that failed, a file that could not be written).
//
// Threads: runs on a shell thread beside the device's task. Telegrams go
// through the interface's link, which serialises them; the command telegram
// is changed under the interface's command lock and the RAM's control word
// by one read-modify-write of the window, so the shell never undoes a bit
// the device set meanwhile. Dumps read words the DSP and the device are
// changing; a dump may show a telegram half rewritten.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Zel4Drv/Bsp/fpgaarea.h"
#include "sysutil/USERCMD/usercmd.h"

class Quon02DspIf;

namespace quoncmd {

// The analog inputs of the telegram board, in the words 1 to 15 of its
// analog-inputs answer. Value = raw x 3 / 4095 x gain, in unit.
struct AninInput {
  const char* name;
  double gain;
  const char* unit;
};
constexpr unsigned kTelegramAninCount = 15;
extern const AninInput kTelegramAnins[kTelegramAninCount];

}  // namespace quoncmd

class QuonCmd : public UserCmd {
 public:
  // dspIf: the process's telegram interface (Quon02DspIf::Create()); null
  // when the board has none, then every line fails with a hint.
  explicit QuonCmd(Quon02DspIf* dspIf);
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

 private:
  int Anin(TokenList& words, FILE* out);
  int Pi(TokenList& words, FILE* out);
  int Raw(TokenList& words, FILE* out);
  int All(TokenList& words, FILE* out);
  int Send(TokenList& words, FILE* out);
  int Rx(TokenList& words, FILE* out);
  int Trace(TokenList& words, FILE* out);
  int Spi(TokenList& words, FILE* out);
  int Act(TokenList& words, FILE* out);
  int Cal(TokenList& words, FILE* out);
  int Led(TokenList& words, FILE* out);
  // The link's receive and transmit buffers.
  void DumpLinkBuffers(FILE* out);

  Quon02DspIf* const dspIf;
};

class QuonACmd : public UserCmd {
 public:
  // dpr: the dual-port RAM (its first word is the DSP's state word).
  explicit QuonACmd(const FpgaArea& dpr);
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  void ExtendedHelp(FILE* out) override;

 private:
  int Anin(TokenList& words, FILE* out);
  int Boot(TokenList& words, FILE* out);
  int Par(TokenList& words, FILE* out);
  int Status(TokenList& words, FILE* out);
  int Error(TokenList& words, FILE* out);
  int Cnt(TokenList& words, FILE* out);
  int Led(TokenList& words, FILE* out);
  int Pit(TokenList& words, FILE* out);
  int State(TokenList& words, FILE* out);
  int RtDump(TokenList& words, FILE* out);
  // The control word and its bits.
  void DumpControl(FILE* out);
  uint16_t Word(unsigned w) const;
  float Float(unsigned w) const;

  const FpgaArea dpr;
};
