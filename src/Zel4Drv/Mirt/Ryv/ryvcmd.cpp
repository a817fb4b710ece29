// The shell command "ryv".
#include "Zel4Drv/Mirt/Ryv/ryvcmd.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "OS/linuxhlp.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/cmdarg.h"
#include "sysutil/USERCMD/subcmd.h"

using namespace ryvdpr;

namespace {

// Word and byte offsets into the dual-port RAM that the dumps and the filter selection address
// directly. kMotorTest is the calibration-state value MotorTest writes. kMemTestBytes is the size
// of the region DprTest overwrites.
constexpr unsigned kFilterSetWord = 311;
constexpr unsigned kMagStatusWord = 266;
constexpr unsigned kMagRawXWord = 264;
constexpr unsigned kMagCounterByte = 514;   // error counter; ok counter at + 1
constexpr unsigned kAdRawWord = 296;
constexpr unsigned kAdFilteredWord = 288;
constexpr unsigned kMotorTest = 14;
constexpr unsigned kMemTestBytes = 4096;

// Valve signals the motor response test drives.
constexpr int kVSetPoint = 3;
// 8, 9 and 13 are the same numbers as RyvValve's kSigMode, kSigActMotorPos and kSigMotorComut; 10,
// 11, 17 and 18 are read by number only.
constexpr int kVMode = 8;
constexpr int kVActMotorPos = 9;
constexpr int kVCorrMotorPos = 10;
constexpr int kVRawActMotorPos = 11;
constexpr int kVMotorComut = 13;
constexpr int kVRawSensorX = 17;
constexpr int kVRawSensorY = 18;

// A missing token compares unequal, so "ryv createbackup" with no third word runs without force.
bool Is(const char* word, const char* name) { return word != nullptr && strcmp(word, name) == 0; }

// Used only in error messages: the word's offset from WordOffset is printed with %p, so the output
// shows an offset value, not a host pointer into the RAM.
void* Addr(const FpgaArea& area, unsigned w) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(area.WordOffset(w)));
}

// v starts at 0, so the result is defined even if Read16 stores nothing.
uint16_t Rd(const FpgaArea& a, unsigned w) {
  uint16_t v = 0;
  a.Read16(w, &v);
  return v;
}

// The byte at byte offset b of the RAM (the board's byte order).
uint8_t RdByte(const FpgaArea& a, unsigned b) {
  // An area without a window reads as 0 instead of going through a null window.
  uint8_t v = 0;
  if (a.win != nullptr) a.win->Read8(a.offset + b, &v);
  return v;
}

}  // namespace

RyvCmd::RyvCmd(const FpgaArea& area) : UserCmd("ryv", "<subcommand> ..."), dpr(area) {}

uint16_t RyvCmd::Word(unsigned w) const { return Rd(dpr, w); }

void RyvCmd::ExtendedHelp(FILE* out) {
  fprintf(out, "ryv <num> read [<addr>]        Read calibmem from ryv no num\n");
  fprintf(out, "ryv <num> write <addr> <data>  Write calibmem to ryv no num\n");
  fprintf(out, "ryv <num> load <filename>      Load file and write to ryv mem\n");
  fprintf(out, "ryv ts                         Trig single\n");
  fprintf(out, "ryv tc                         Trig cont\n");
  fprintf(out, "ryv stop                       Stop spi\n");
  fprintf(out, "ryv fill                       Fill predef data\n");
  fprintf(out, "ryv dump                       Dump rx and tx\n");
  fprintf(out, "ryv mot                        Dump info on motors\n");
  fprintf(out, "ryv createbackup [force]       Create calib backup file and dump flash content\n");
  fprintf(out, "                               with or without force new read of flash\n");
  fprintf(out, "ryv install_backup             Write calib backup to flash\n");
  fprintf(out, "Address is given in decimal, data in hex\n");
}

// RunSubCmd matches words[1] against this table. "MAGdump"/"magdump", "ADdump"/"addump" and
// "Tdump"/"tdump" are spellings of the same handlers.
int RyvCmd::Execute(TokenList& words, FILE*, FILE* out) {
  static constexpr SubCmd<RyvCmd> kSubs[] = {
      {"mtest", &RyvCmd::MotorTest},        {"cdump", &RyvCmd::CalibDump},
      {"createbackup", &RyvCmd::CreateBackup}, {"install_backup", &RyvCmd::InstallBackup},
      {"rtdump", &RyvCmd::RtDump},          {"fsel", &RyvCmd::FilterSelect},
      {"MAGdump", &RyvCmd::MagDump},        {"magdump", &RyvCmd::MagDump},
      {"power", &RyvCmd::Power},            {"ADdump", &RyvCmd::AdDump},
      {"addump", &RyvCmd::AdDump},          {"Tdump", &RyvCmd::TempDump},
      {"tdump", &RyvCmd::TempDump},         {"pdump", &RyvCmd::PressureDump},
      {"mot", &RyvCmd::Motors},             {"dprtest", &RyvCmd::DprTest},
      {"mrespons", &RyvCmd::MotorResponse},
  };
  // A line without a sub-command, or with one it does not know, does nothing
  // and says so.
  int result = CMD_OK;
  if (RunSubCmd(*this, kSubs, words, out, &result)) return result;
  // words[1] is the token after "ryv"; null means the line ended there.
  if (words[1] == nullptr) {
    fputs("missing sub-command\n", out);
    return CMD_MISSING_PARAM;
  }
  return stdcmd::Unknown(out, words[1]);
}

// Calibration enable is cleared first. Then, for each channel 1 to kChannels, run mode 3 (a
// position mode in the channel-word list) and calibration state 14 are written. Nothing waits for
// or checks the board's response.
int RyvCmd::MotorTest(TokenList&, FILE*) {
  dpr.Write16(kCalibEnable, 0);
  for (unsigned n = 1; n <= kChannels; ++n) {
    dpr.Write16(ChannelWord(n, kChMode), 3);
    dpr.Write16(ChannelWord(n, kChCalibState), kMotorTest);
  }
  return CMD_OK;
}

int RyvCmd::CalibDump(TokenList&, FILE* out) {
  fprintf(out, "Dump calibrationdata:\n");
  return CMD_OK;
}

int RyvCmd::CreateBackup(TokenList& words, FILE* out) {
  return RyvDev::CreateCalibBackUp(dpr, Is(words[2], "force"), out) ? CMD_OK : CMD_FAILED;
}

int RyvCmd::InstallBackup(TokenList&, FILE* out) {
  return RyvDev::InstallCalibBackUp(dpr, out) ? CMD_OK : CMD_FAILED;
}

// The device lookup only gates the command. The values come straight from dpr: kRtLogWords words
// from kCalib, each printed as a signed 16-bit number.
int RyvCmd::RtDump(TokenList&, FILE* out) {
  if (ZelDevice::FindExisting("RYV") == nullptr) {
    fprintf(out, "Device not found\n");
    return CMD_FAILED;
  }
  for (unsigned i = 0; i < kRtLogWords; ++i) fprintf(out, "%d ", static_cast<int16_t>(Word(kCalib + i)));
  fprintf(out, "\n");
  return CMD_OK;
}

// Without an argument the set number is 0. An argument outside 0 to 0xFFFF is refused before
// anything is written, so the cast never truncates.
int RyvCmd::FilterSelect(TokenList& words, FILE* out) {
  int n = 0;
  if (words[2] != nullptr && !cmdarg::Whole(out, words[2], &n, 0, 0xFFFF)) return CMD_ILLEGAL_PARAM;
  dpr.Write16(kFilterSetWord, static_cast<uint16_t>(n));
  fprintf(out, "Filer in fpga set to set no %d\n", n);
  return CMD_OK;
}

// No argument or 0 dumps all three channels; 1 to 3 dumps just that one. Channel c's counters are
// the byte at 514 + 2(c-1) (error) and the byte after it (ok). Its status and raw X/Y words repeat
// every 8 words. For example, channel 2 reads bytes 516/517, status word 274 and raw words
// 272/273.
int RyvCmd::MagDump(TokenList& words, FILE* out) {
  int n = 0;
  if (words[2] != nullptr && !cmdarg::Whole(out, words[2], &n, 0, 3)) return CMD_ILLEGAL_PARAM;
  for (int c = 1; c <= 3; ++c) {
    if (n != 0 && c != n) continue;
    const unsigned k = static_cast<unsigned>(c - 1);
    fprintf(out, "MagSens Status Ch%d, [okCounter] [errorCounter] [sensorStatus]: %d %d %d\n", c,
            RdByte(dpr, kMagCounterByte + 1 + 2 * k), RdByte(dpr, kMagCounterByte + 2 * k),
            static_cast<int16_t>(Word(kMagStatusWord + 8 * k)));
    fprintf(out, "MagSens Values Ch%d, [rawPosX] [rawPosY]: %d  %d\n", c,
            static_cast<int16_t>(Word(kMagRawXWord + 8 * k)), static_cast<int16_t>(Word(kMagRawXWord + 1 + 8 * k)));
  }
  return CMD_OK;
}

int RyvCmd::Power(TokenList&, FILE* out) {
  // Only the power bit of the error-bits word is tested, so other set bits still print "RYV power
  // OK".
  fprintf(out, (Word(kErrBits) & kErrPower) ? "RYV power supply is out of range\n" : "RYV power OK\n");
  return CMD_OK;
}

int RyvCmd::AdDump(TokenList&, FILE* out) {
  struct Line {
    const char* fmt;
    unsigned first;
  };
  const Line lines[] = {{"AD1 raw values: %d %d %d %d\n", kAdRawWord},
                        {"AD2 raw values: %d %d %d %d\n", kAdRawWord + 4},
                        {"AD1 filtered values: %d %d %d %d\n", kAdFilteredWord},
                        {"AD2 filtered values: %d %d %d %d\n", kAdFilteredWord + 4}};
  for (const Line& l : lines) {
    int v[4];
    // The word is taken as signed and shifted right by four, dropping the low four bits while
    // keeping the sign: 0x1230 gives 291, and 0xFFE0 (-32) gives -2.
    for (unsigned i = 0; i < 4; ++i) v[i] = static_cast<int16_t>(Word(l.first + i)) >> 4;
    fprintf(out, l.fmt, v[0], v[1], v[2], v[3]);
  }
  return CMD_OK;
}

int RyvCmd::TempDump(TokenList&, FILE* out) {
  fprintf(out, "PelkTemp: %d\n", static_cast<int16_t>(Word(kTemp1)));
  fprintf(out, "HeskTemp: %d\n", static_cast<int16_t>(Word(kTemp2)));
  return CMD_OK;
}

int RyvCmd::PressureDump(TokenList&, FILE* out) {
  for (unsigned c = 0; c < kChannels; ++c) {
    // These are the raw words in hex, with no unit conversion. Channel words 7, 3, 6, 4 and 8 are
    // the actual and set pressure, the actual and set flow, and the actual differential pressure.
    fprintf(out, "Ch %u Pact: %x\n", c, Word(ChannelWord(c + 1, 7)));
    fprintf(out, "Ch %u Pset: %x\n", c, Word(ChannelWord(c + 1, 3)));
    fprintf(out, "Ch %u Fact: %x\n", c, Word(ChannelWord(c + 1, 6)));
    fprintf(out, "Ch %u Fset: %x\n", c, Word(ChannelWord(c + 1, 4)));
    fprintf(out, "Ch %u dP: %x\n", c, Word(ChannelWord(c + 1, 8)));
  }
  return CMD_OK;
}

int RyvCmd::Motors(TokenList&, FILE* out) {
  struct Line {
    const char* fmt;
    unsigned word;
  };
  const Line lines[] = {
      {"\tactMotorCorrPosition:        %d:\n", 13}, {"\tactMotorPosition:            %d:\n", 12},
      {"\tactMotorPositionCommandError:%d:\n", 18}, {"\tactMotorPositionCommut:      %d:\n", 16},
      {"\tactMotorPositionError:       %d:\n", 17}, {"\tactMotorPositionSetpoint:    %d:\n", 15},
      {"\tactMotorRawPosition:         %d:\n", 14}, {"\tactPosSensorX:               %d:\n", 19},
      {"\tactPosSensorY:               %d:\n", 20},
  };
  // Each motor's block lists its channel words 12 to 20 as signed numbers, then the counters of
  // all three magnetic sensors. The same six counters therefore repeat under every motor.
  for (unsigned m = 1; m <= kChannels; ++m) {
    fprintf(out, "Motor %u:\n", m);
    for (const Line& l : lines) fprintf(out, l.fmt, static_cast<int16_t>(Word(ChannelWord(m, l.word))));
    for (unsigned s = 0; s < kChannels; ++s) {
      fprintf(out, "\tSensor%u errCnt:               %d:\n", s + 1, RdByte(dpr, kMagCounterByte + 2 * s));
      fprintf(out, "\tSensor%u okCnt:                %d:\n", s + 1, RdByte(dpr, kMagCounterByte + 1 + 2 * s));
    }
  }
  return CMD_OK;
}

int RyvCmd::DprTest(TokenList&, FILE* out) {
  // The test writes patterns over kMemTestBytes bytes from kCalib and does not restore them. The
  // printed line is the only result; the command returns CMD_OK either way.
  fprintf(out, MemTest(dpr, kCalib, kMemTestBytes, out) ? "Memorytest OK\n" : "Memorytest failed\n");
  return CMD_OK;
}

// Three passes run in order, each stopping at its first mismatch with a message: data-bus walking
// ones, address-bus aliasing, then a per-word pattern test. bytes counts bytes and area words are
// 16 bit, so 4096 bytes test 2048 words.
bool RyvCmd::MemTest(const FpgaArea& area, unsigned first, unsigned bytes, FILE* out) {
  // Data bus: walking ones at the first word.
  for (uint32_t p = 1; p <= 0x8000; p <<= 1) {
    // p takes the 16 single-bit values 1 to 0x8000; a data line stuck or tied to another makes one
    // of them read back differently.
    area.Write16(first, static_cast<uint16_t>(p));
    const uint16_t got = Rd(area, first);
    if (got != p) {
      fprintf(out, "Error in memTestDataBus. address: %p, expexted pattern: %x actual pattern: %x\n",
              Addr(area, first), static_cast<unsigned>(p), got);
      return false;
    }
  }

  // Address bus: each power-of-two word offset must be a word of its own.
  const unsigned words = bytes / 2;
  const uint16_t pattern = 0xAAAA;
  const uint16_t anti = 0x5555;
  // Offsets 1, 2, 4 and so on below words (1 to 1024 for 2048 words) get the pattern. Writing the
  // inverse at offset 0 then changes any of them whose address line is stuck high, because that
  // offset aliases onto the first word.
  for (unsigned off = 1; off < words; off <<= 1) area.Write16(first + off, pattern);
  area.Write16(first, anti);
  for (unsigned off = 1; off < words; off <<= 1) {
    const uint16_t got = Rd(area, first + off);
    if (got != pattern) {
      fprintf(out, "Error in memTestAddressBus, bits stuck high. address: %p, expexted pattern: %x actual pattern %x\n",
              Addr(area, first + off), pattern, got);
      return false;
    }
  }
  area.Write16(first, pattern);
  // Each power-of-two offset in turn gets the inverse while the others must keep the pattern. A
  // line stuck low would make that write land on another tested word. The offset is set back to
  // the pattern before the next one.
  for (unsigned test = 1; test < words; test <<= 1) {
    area.Write16(first + test, anti);
    for (unsigned off = 1; off < words; off <<= 1) {
      if (off == test) continue;
      const uint16_t got = Rd(area, first + off);
      if (got != pattern) {
        fprintf(out, "Error in memTestAddressBus, bits stuck low. address: %p, expexted pattern: %x actual pattern %x\n",
                Addr(area, first + off), pattern, got);
        return false;
      }
    }
    area.Write16(first + test, pattern);
  }

  // Device: every word holds an incrementing pattern, then its inverse.
  for (unsigned i = 0; i < words; ++i) area.Write16(first + i, static_cast<uint16_t>(i + 1));
  for (unsigned i = 0; i < words; ++i) {
    const uint16_t want = static_cast<uint16_t>(i + 1);
    const uint16_t got = Rd(area, first + i);
    if (got != want) {
      fprintf(out, "Error in memTestDevice, pattern: address: %p, expected pattern: %x actual pattern %x\n",
              Addr(area, first + i), want, got);
      return false;
    }
    // Each word is inverted right after its check. The second pass then sees whether any later
    // write disturbed an earlier word.
    area.Write16(first + i, static_cast<uint16_t>(~want));
  }
  for (unsigned i = 0; i < words; ++i) {
    const uint16_t want = static_cast<uint16_t>(~(i + 1));
    const uint16_t got = Rd(area, first + i);
    if (got != want) {
      fprintf(out, "Error in memTestDevice, inverted pattern. address: %p, expected pattern: %x actual pattern: %x\n",
              Addr(area, first + i), want, got);
      return false;
    }
  }
  return true;
}

// Expects "ryv mrespons <device> <start> <end> <step> <ms>", seven tokens. The device must have a
// parameter 8 named "MotorClose".
int RyvCmd::MotorResponse(TokenList& words, FILE* out) {
  if (words.Count() < 7) {
    fprintf(out, "Illegal parameter\n");
    return CMD_ILLEGAL_PARAM;
  }
  ZelDevice* dev = ZelDevice::FindExisting(words[2]);
  if (dev == nullptr) {
    fprintf(out, "Device not found\n");
    return CMD_FAILED;
  }
  const char* par8 = dev->ParamName(8);
  if (par8 == nullptr || strcmp(par8, "MotorClose") != 0) {
    fprintf(out, "Device not not an RYV/V dev\n");
    return CMD_FAILED;
  }
  int start = 0, end = 0, step = 0, ms = 0;
  if (!cmdarg::Whole(out, words[3], &start) || !cmdarg::Whole(out, words[4], &end) ||
      !cmdarg::Whole(out, words[5], &step) || !cmdarg::Whole(out, words[6], &ms))
    return CMD_ILLEGAL_PARAM;
  // A step of 0, or one that leads away from the end, would never end. The
  // sums are wide: a range near the ends of an int must not wrap into an
  // endless sweep.
  if (step == 0 || (int64_t{end} - start) * step < 0 || ms < 0) {
    fprintf(out, "Illegal parameter\n");
    return CMD_ILLEGAL_PARAM;
  }

  // The set point 0.1 is written, then run mode 2 (shut in the channel-word list), each followed
  // by half a second, before the commutation position is driven directly. Only the set-point write
  // reports a failure, and even that does not stop the test.
  if (!dev->Write(kVSetPoint, 0.1, 0)) fprintf(out, "Error setting motor to 0%% \n");
  linuxHlpSleep(500);
  dev->Write(kVMode, 2, 0);
  linuxHlpSleep(500);

  double comut = 0.0;
  if (!dev->Read(kVMotorComut, &comut)) {
    fprintf(out, "Error reading signals\n");
    return CMD_FAILED;
  }
  // Move towards the start, whichever side it lies on, never past it.
  const int64_t approach = std::abs(int64_t{step});
  // A non-finite reading starts at start itself, so no approach steps are taken. A finite reading
  // is clamped into int range before conversion.
  int64_t pos = std::isfinite(comut) ? static_cast<int64_t>(std::clamp(comut, -2147483648.0, 2147483647.0)) : start;
  // The position moves in steps of |step| toward start, waiting ms after each, until it is within
  // 100; then start is written exactly. For example, comut 0, start 450, step -50 gives 50, 100,
  // ... 350, where the distance is 100 and the loop stops; then 450.
  while (std::abs(pos - start) > 100) {
    pos += pos < start ? std::min(approach, start - pos) : -std::min(approach, pos - start);
    dev->Write(kVMotorComut, static_cast<double>(pos), 0);
    linuxHlpSleep(static_cast<unsigned>(ms));
  }
  dev->Write(kVMotorComut, start, 0);

  // v is 64 bit, so v += step cannot overflow near the ends of an int. For example, start 0, end
  // 1000, step 250 writes 0, 250, 500, 750 and 1000 and prints five rows. With a step that does
  // not divide the range, the sweep ends at the last value not past end.
  for (int64_t v = start; step > 0 ? v <= end : v >= end; v += step) {
    dev->Write(kVMotorComut, static_cast<double>(v), 0);
    linuxHlpSleep(static_cast<unsigned>(ms));
    double act = 0, corr = 0, raw = 0, x = 0, y = 0;
    if (!dev->Read(kVActMotorPos, &act) || !dev->Read(kVCorrMotorPos, &corr) || !dev->Read(kVRawActMotorPos, &raw) ||
        !dev->Read(kVRawSensorX, &x) || !dev->Read(kVRawSensorY, &y)) {
      fprintf(out, "Error reading signals\n");
      return CMD_FAILED;
    }
    // Each row holds the written commutation value, then the actual, corrected and raw motor
    // positions, then the raw sensor X and Y as integers.
    fprintf(out, "%5.1f  %5.1f %5.1f %5f  %5d  %5d \n", static_cast<double>(v), act, corr, raw, static_cast<int>(x),
            static_cast<int>(y));
  }
  return CMD_OK;
}
