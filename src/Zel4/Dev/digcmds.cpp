// Shell commands "digin" and "digout".
#include "Zel4/Dev/digcmds.h"

#include <strings.h>

#include <cstdlib>

#include "OS/log.h"
#include "OS/platform/platform.h"
#include "Zel4/Dev/zeldigital.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {
// Cells per grid row: the header numbers columns 1 to 16, and each port row holds 16 cells.
constexpr unsigned kColumns = 16;
}  // namespace

const char* DigPortLabel(const ZelDigitalManager& mgr) {
  // A manager with a non-empty prefix is labelled by that prefix; any other gets the board name.
  // "digout" picks its manager by this label with a case-insensitive match, taking the first
  // manager found.
  if (!mgr.Prefix().Empty()) return mgr.Prefix().Prefix();
  return zelplat::Identity().name.c_str();
}

void DigGridHeader(FILE* out) {
  std::fputs("                 |", out);
  for (unsigned c = 1; c <= kColumns; ++c) std::fprintf(out, "%2u|", c);
  std::fputs("\n    -------------+", out);
  for (unsigned c = 1; c <= kColumns; ++c) std::fputs("--+", out);
  std::fputc('\n', out);
}

void DigShowPort(FILE* out, const ZelDigitalManager& mgr) {
  const char* label = DigPortLabel(mgr);
  Port& port = mgr.GetPort();
  const unsigned skip = mgr.DisplayOffset();
  // Cells before the display offset stay blank, so the last cell holding a bit is the offset plus
  // the bit span. Example: offset 3, bits 10 to 25 give end 18; cell 3 shows bit 10 and cell 18
  // shows bit 25.
  const unsigned end = skip + (mgr.LastBit() - mgr.FirstBit());  // last cell with a bit
  // A new row starts while its first cell index is still at or before end: with end 18 that gives
  // rows 0 and 1.
  for (unsigned row = 0; row * kColumns <= end; ++row) {
    std::fprintf(out, "    %-13s|", label);
    for (unsigned col = 0; col < kColumns; ++col) {
      const unsigned c = row * kColumns + col;
      if (c < skip || c > end)
        std::fputs("  |", out);
      else
        std::fprintf(out, " %d|", port.GetBit(static_cast<WORD>(mgr.FirstBit() - skip + c)));
    }
    // The dead marker is repeated on every row of a port that is not operational.
    if (!port.Operational()) std::fputs(" (dead!)", out);
    std::fputc('\n', out);
  }
}

// ---------------------------------------------------------------- digin

DiginCmd::DiginCmd() : UserCmd("digin", "") {}

int DiginCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() > 1) return stdcmd::Unknown(out, words[1]);
  // Without input managers nothing is printed, not even the header.
  if (ZelDiginManager::GetNext(nullptr) == nullptr) return CMD_OK;
  DigGridHeader(out);
  for (ZelDiginManager* m = ZelDiginManager::GetNext(nullptr); m != nullptr; m = ZelDiginManager::GetNext(m))
    DigShowPort(out, *m);
  return CMD_OK;
}

DiginCmd* DiginCmdInit() {
  static DiginCmd* const cmd = new DiginCmd;
  return cmd;
}

// ---------------------------------------------------------------- digout

DigoutCmd::DigoutCmd() : UserCmd("digout", "[<port name>] <bit> <0|1>") {}

int DigoutCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const uint32_t n = words.Count();
  // Two words means "digout <bit>" without its value.
  if (n == 2) {
    // A bit without its value.
    cmdarg::Refusal(out, NumWord::Missing, nullptr, true);
    return CMD_MISSING_PARAM;
  }
  if (n < 2) {
    DigGridHeader(out);
    for (ZelDigoutManager* m = ZelDigoutManager::GetNext(nullptr); m != nullptr;
         m = ZelDigoutManager::GetNext(m))
      DigShowPort(out, *m);
    return CMD_OK;
  }
  // With four or more words, word 1 names the port. With three, the board name selects the manager
  // without prefix.
  const char* want = n >= 4 ? words[1] : zelplat::Identity().name.c_str();
  ZelDigoutManager* mgr = ZelDigoutManager::GetNext(nullptr);
  while (mgr != nullptr && strcasecmp(DigPortLabel(*mgr), want) != 0) mgr = ZelDigoutManager::GetNext(mgr);
  if (mgr == nullptr) {
    std::fputs("port not found\n", out);
    return CMD_MISSING_PARAM;
  }
  int b = 0;
  int value = 0;
  // The bit and value are always the last two words; the value must be 0 or 1.
  if (!cmdarg::Whole(out, words[n - 2], &b) || !cmdarg::Whole(out, words[n - 1], &value, 0, 1))
    return CMD_ILLEGAL_PARAM;
  // Converts grid column b to a port bit in 64 bits, so any whole number b reaches the range check
  // without overflow. Example: first bit 10, offset 3, b 4 gives 10 - 1 - 3 + 4 = 10.
  const int64_t bit = int64_t{mgr->FirstBit()} - 1 - mgr->DisplayOffset() + b;
  if (bit < mgr->FirstBit() || bit > mgr->LastBit()) {
    std::fputs("out of range\n", out);
    return CMD_ILLEGAL_PARAM;
  }
  mgr->GetPort().SetBit(static_cast<WORD>(bit), value != 0);
  Log::Msg(Log::Info, "digout", "%s bit %d set to %d (port bit %u) by %s", DigPortLabel(*mgr), b,
           value != 0 ? 1 : 0, static_cast<unsigned>(bit), UserCmd::SessionOrigin());
  DigGridHeader(out);
  DigShowPort(out, *mgr);
  return CMD_OK;
}

DigoutCmd* DigoutCmdInit() {
  static DigoutCmd* const cmd = new DigoutCmd;
  return cmd;
}
