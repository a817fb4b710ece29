// The shell command "quon" of the high-voltage controller board.
#include "Zel4Drv/Mirt/Quon/quoncmd.h"

#include <cstring>
#include <iterator>

#include "OS/clock.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Quon/quon02dev.h"
#include "Zel4Drv/Mirt/Quon/quon02dspif.h"
#include "Zel4Drv/Mirt/Quon/quondpr.h"
#include "Zel4Drv/Mirt/Quon/quonhv.h"
#include "sysutil/USERCMD/subcmd.h"

namespace quoncmd {

// Words 1 to 15 of the analog-inputs answer, in that order: AninFields shows input i from word 1 +
// i, and AninUnit looks a unit up by these names. With raw 4095 and gain 6, CurrentOut reads 4095
// x 3 / 4095 x 6 = 18.00 V. The negative gain of Neg17V makes its value come out below zero.
const AninInput kTelegramAnins[kTelegramAninCount] = {
    {"CurrentOut", 6, "V"},     {"VoltageOut", 4, "V"},     {"CurrentDC", 5, "A"},
    {"CurrentTR1", 5, "A"},     {"CurrentTR2", 5, "A"},     {"CurrentTR3", 5, "A"},
    {"CurrLevInt", 1, "V"},     {"24VPower", 12, "V"},      {"24VElectronic", 12, "V"},
    {"17V", 6, "V"},            {"3_3V", 2, "V"},           {"Neg17V", -6, "V"},
    {"2V", 1, "V"},             {"1V", 1, "V"},             {"0V", 1, "V"}};

namespace {

using Q = Quon02DspIf;

// The processor's GPIO lines the command uses: the FPGA's reset (output,
// clear resets) and the DSP's boot-done input.
constexpr uint32_t kFpgaResetBit = 0x80000000u;
// Boot tests this mask against the GPIO data-in register and prints 1 when it is set, 0 when it is
// clear.
constexpr uint32_t kDspBootDoneBit = 0x04000000u;

// How long DspReset holds the DSP in reset before it writes the release.
constexpr unsigned kDspResetMs = 10;
// How long QuonCmd::Led leaves the flash bit set in the command telegram.
constexpr unsigned kTelegramLedMs = 2;
// How long QuonACmd::Led leaves the flash bit set in the RAM's control word.
constexpr unsigned kDprLedMs = 15;

// Limits of a plausible ADC calibration, as the DSP checks them.
constexpr double kCalGainMin = 0.94;
// Cal only prints these limits. Nothing in this file compares the gain or the offset against them.
constexpr double kCalGainMax = 1.06;
// A bound on the offset's magnitude, so the accepted range is -82 to 82.
constexpr double kCalOffsetMax = 82;

// A missing token comes in as null and compares false, so callers can test optional words such as
// words[2] without a separate null check.
bool Is(const char* word, const char* name) { return word != nullptr && strcmp(word, name) == 0; }
// Yields 0 or 1 for use with %d. For example, Bit(0x8000, 15) is 1 and Bit(0x8000, 14) is 0.
int Bit(uint16_t word, unsigned bit) { return (word >> bit) & 1; }

// ------------------------------------------------------------ shared prints

// Sixteen words, a line break after the eighth and after the last.
void DumpWords(FILE* out, const uint16_t (&w)[DSP_MESSAGE::kWords], const char* fmt) {
  // The break test i % 8 == 7 ends a line after indices 7 and 15, so the sixteen words print as
  // two rows of eight.
  for (unsigned i = 0; i < DSP_MESSAGE::kWords; ++i) {
    fprintf(out, fmt, w[i]);
    if (i % 8 == 7) fprintf(out, "\n");
  }
}

// One analog input: raw x 3 / 4095 x gain.
void AninRow(FILE* out, const char* name, unsigned raw, double gain, const char* unit) {
  // Example: raw 0x0800 (2048) with gain 4 gives 2048 x 3 / 4095 x 4 = 6.0015, shown as "6.00".
  // The raw count follows in hex and in decimal.
  fprintf(out, "  %-16s %8.2f %-4s (%04x) (%d)\n", name, raw * 3.0 / 4095.0 * gain, unit, raw,
          static_cast<int>(raw));
}

// The unit of an input by its name (the RAM board's inputs share the
// telegram board's names; the supply inputs are volts).
const char* AninUnit(const char* name) {
  // A linear search in which the first matching name wins. Any name that is not in the telegram
  // table, such as a supply input, falls back to volts.
  for (const auto& in : kTelegramAnins)
    if (strcmp(in.name, name) == 0) return in.unit;
  return "V";
}

// ------------------------------------------------------------ shared sub-commands

// DSP reset line: held, 10 ms, released.
int DspReset(FILE*) {
  // The window is fetched first because the release below writes through it. Without a window the
  // command fails before the DSP is put into reset, so it never leaves the DSP held.
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  // Short-circuit order: PutDspIntoReset runs only once a window exists, and a failure here skips
  // both the wait and the release.
  if (w == nullptr || !quon02::PutDspIntoReset()) return CMD_FAILED;
  linuxHlpSleep(kDspResetMs);
  // The result of the release write alone decides success, since the reset has already been
  // applied by this point.
  return w->SetBits32(quon02::kDspResetWord, quon02::kDspRelease) ? CMD_OK : CMD_FAILED;
}

int FpgaReset(FILE*) {
  // Modify32 with mask kFpgaResetBit and value 0 clears only that bit. A clear line resets the
  // FPGA, and nothing in this file sets the bit again.
  return Gpio::Instance().GetGpioRegs().Modify32(gpioreg::kWakeDataOut, kFpgaResetBit, 0) ? CMD_OK : CMD_FAILED;
}

// "cas [debug]" and "testcas [start|stop|on|off]" on the board's device.
int CascadeCmd(TokenList& words, FILE* out, const char* noDevice) {
  // The device is looked up on every call, so the command acts on whichever device is current at
  // that moment.
  QuonHvDevice* dev = QuonHvDevice::Current();
  if (dev == nullptr) {
    fprintf(out, "%s", noDevice);
    return CMD_FAILED;
  }
  // SharedSubCommand routes only "cas" and "testcas" here, so any other word in words[1] means
  // "testcas".
  if (Is(words[1], "cas")) {
    dev->DumpCascadeInfo(out, Is(words[2], "debug"));
    return CMD_OK;
  }
  // The action word is optional. Without it the cascade is only tested and reported.
  const char* what = words[2];
  if (what == nullptr) {
    fprintf(out, "Test cascade\n");
    // The value TestCascade returns is printed as a plain number.
    fprintf(out, "cascadeType connected %d\n", dev->TestCascade());
    return CMD_OK;
  }
  if (Is(what, "start") || Is(what, "stop")) {
    // "start" switches the test output on and "stop" switches it off.
    const bool on = Is(what, "start");
    fprintf(out, on ? "Test cascade output ON\n" : "Test cascade output OFF\n");
    dev->cascade_test_on(on);
    return CMD_OK;
  }
  if (Is(what, "on") || Is(what, "off")) {
    // The meaning is inverted: "off" sets skip to true, and "on" clears it so the test runs at the
    // next restart.
    const bool skip = Is(what, "off");
    fprintf(out, skip ? "Skip testcascade test from next restart\n" : "Do testcascade test from next restart\n");
    if (dev->cascade_test_skip(skip)) return CMD_OK;
    // The switch takes effect only through the file: say when it is not.
    fprintf(out, "option.key could not be written\n");
    return CMD_FAILED;
  }
  // Any other word after "testcas" is rejected. "cas" never reaches this line because it returns
  // earlier.
  return CMD_ILLEGAL_PARAM;
}

// Sub-commands both variants have; -1 when the word is none of them.
int SharedSubCommand(TokenList& words, FILE* out, const char* noDevice) {
  // Execute has already rejected a missing words[1]. Is would treat a null word as no match
  // anyway.
  const char* sub = words[1];
  if (Is(sub, "reset")) return DspReset(out);
  if (Is(sub, "fpgareset")) return FpgaReset(out);
  if (Is(sub, "cas") || Is(sub, "testcas")) return CascadeCmd(words, out, noDevice);
  // -1 cannot be confused with a command result, since those are all zero or above. Both Execute
  // methods map it to CMD_ILLEGAL_PARAM.
  return -1;
}

// ------------------------------------------------------------ telegram fields

void CommandFields(FILE* out, const QuonSpiTelegram& t) {
  // The command bits word holds its flags in the top bits: 15 Boost, 14 ResetPeak, 13 AckErr, 12
  // InitParams and 11 FlashLeds.
  const uint16_t b = t.words[Q::kCmdBits];
  fprintf(out, "  SetPoint   %04x  SlpLimSetP %04x\n", t.words[Q::kCmdSetPoint], t.words[Q::kCmdSlpLimSetP]);
  fprintf(out, "  Boost      %d  ResetPeak  %d\n", Bit(b, 15), Bit(b, 14));
  fprintf(out, "  AckErr     %d  InitParams %d  FlashLeds %d\n", Bit(b, 13), Bit(b, 12), Bit(b, 11));
}

void ActualFields(FILE* out, const QuonSpiTelegram& t) {
  const uint16_t* w = t.words;
  // The actual telegram is read by fixed word index: word 2 is status, word 3 is status2, and the
  // measured values follow from word 1 onwards.
  const uint16_t s = w[2];
  fprintf(out, "  Status     %04x:\n", s);
  fprintf(out, "    HVEnabled  %d CurrLimInt  %d SlpLimInt  %d WDError   %d\n", Bit(s, 15), Bit(s, 14), Bit(s, 13),
          Bit(s, 12));
  fprintf(out, "    Low24Vel   %d Low24Vpow   %d LowNeg15V  %d LowPos15V %d\n", Bit(s, 11), Bit(s, 10), Bit(s, 9),
          Bit(s, 8));
  fprintf(out, "    AninTooHi  %d OverVolt    %d UnderVolt  %d UVoltWarn %d\n", Bit(s, 7), Bit(s, 6), Bit(s, 5),
          Bit(s, 4));
  fprintf(out, "    CurrBuff   %d TrafoLimInt %d T1T2dev    %d notused   %d\n", Bit(s, 3), Bit(s, 2), Bit(s, 1),
          Bit(s, 0));
  const uint16_t s2 = w[3];
  fprintf(out, "  Status2    %04x:\n", s2);
  fprintf(out, "    HVConnBrok %d Ramping     %d SparkOver  %d, AckAck  %d\n", Bit(s2, 15), Bit(s2, 14),
          Bit(s2, 13), Bit(s2, 12));
  fprintf(out, "    CalFailed  %d ErrorAcked  %d ErrorShutdown %d\n", Bit(s2, 11), Bit(s2, 10), Bit(s2, 9));
  // The labels do not follow word order. SetPoint is word 4, Output is word 1 and ActualVolt is
  // word 5.
  fprintf(out, "  SetPoint   %04x  Output    %04x   ActualVolt %04x\n", w[4], w[1], w[5]);
  fprintf(out, "  slopeAct   %04x  slopePeak %04x   slopePeakB %04x\n", w[8], w[9], w[10]);
  fprintf(out, "  ActualCurr %04x  CurrPeak  %04x\n", w[6], w[7]);
}

void Param1Fields(FILE* out, const QuonSpiTelegram& t) {
  const uint16_t* w = t.words;
  // The same layout serves both the parameter-1 request and its answer, so All shows both with
  // this function.
  fprintf(out, "  MinVal     %04x  MaxVal     %04x  val30      %04x\n", w[1], w[2], w[3]);
  fprintf(out, "  rampStep   %04x  tauFact    %04x  regPhIn    %04x\n", w[5], w[4], w[6]);
  fprintf(out, "  underCurr  %04x\n", w[7]);
}

void IpolActFields(FILE* out, const QuonSpiTelegram& t) {
  const uint16_t* w = t.words;
  fprintf(out, "  overVoltAct    %04x  underVoltAct   %04x  curBufferAct    %04x\n", w[1], w[2], w[3]);
  fprintf(out, "  curLimitAct    %04x  slopeLimitAct  %04x  trafoCurrentAct %04x\n", w[4], w[5], w[6]);
  fprintf(out, "  uVoltWarnAct   %04x\n", w[7]);
  // The calibration is printed here as raw words. Cal combines words 8 and 9 into one gain and
  // reads word 10 as a signed offset.
  fprintf(out, "  gain           %04x  gainfrac       %04x  offset          %04x\n", w[8], w[9], w[10]);
}

void IpolSet1Fields(FILE* out, const QuonSpiTelegram& t) {
  const uint16_t* w = t.words;
  fprintf(out, "  overVolt30 %04x  overVolt90 %04x  overVltFac %04x  overVltOff %04x\n", w[1], w[2], w[3], w[4]);
  fprintf(out, "  underVlt30 %04x  underVlt90 %04x  uVoltFac   %04x  uVltOffset %04x\n", w[5], w[6], w[7], w[8]);
  fprintf(out, "  currBuff30 %04x  currBuff90 %04x  currBFact  %04x  currBOff  %04x\n", w[9], w[10], w[11], w[12]);
  fprintf(out, "  underVoltLim %04x\n", w[13]);
}

void IpolSet2Fields(FILE* out, const QuonSpiTelegram& t) {
  const uint16_t* w = t.words;
  fprintf(out, "  currLim30   %04x  currLim90  %04x  currLimFac %04x  currLimOff %04x\n", w[1], w[2], w[3], w[4]);
  fprintf(out, "  trfCurr30  %04x  trfCurr90  %04x\n", w[7], w[8]);
  fprintf(out, "  slpLim30   %04x  slpLim90   %04x  trfCurr30  %04x  trfCurr90  %04x\n", w[5], w[6], w[7], w[8]);
  fprintf(out, "  trfLimFac  %04x  trfLimOff  %04x\n", w[9], w[10]);
}

void ControllerFields(FILE* out, const QuonSpiTelegram& t) {
  const uint16_t* w = t.words;
  // Each float occupies two words, starting at words 2, 4, 6 and 8, which is why the first plain
  // word after them is word 10.
  fprintf(out, "  Kp  %.3f  Ti  %.3f  KpCurr  %.3f  TiCurr  %.3f\n", Quon02GetFloat(t, 2), Quon02GetFloat(t, 4),
          Quon02GetFloat(t, 6), Quon02GetFloat(t, 8));
  fprintf(out, "  OpenLoop  %04x  maxDutyCycle  %04x   DisableLim  %04x\n", w[10], w[11], w[12]);
  fprintf(out, "  CanDebug  %04x  IgnoreSlope  %04x\n", w[13], w[14]);
}

void AninFields(FILE* out, const QuonSpiTelegram& t) {
  // Word 0 is not an input, so input i is read from word 1 + i and the last of the fifteen comes
  // from word 15.
  for (unsigned i = 0; i < quoncmd::kTelegramAninCount; ++i)
    AninRow(out, kTelegramAnins[i].name, t.words[1 + i], kTelegramAnins[i].gain, kTelegramAnins[i].unit);
}

}  // namespace
}  // namespace quoncmd

// ================================================================== QuonCmd

QuonCmd::QuonCmd(Quon02DspIf* dspIf_) : UserCmd("quon", "<subcommand> ..."), dspIf(dspIf_) {}

void QuonCmd::ExtendedHelp(FILE* out) {
  fprintf(out, "quon spi                 SPI error counters, comm status and the link's buffers\n");
  fprintf(out, "quon act                 read the actual telegram and show its status\n");
  fprintf(out, "quon all [raw]           every telegram buffer by field, with raw also its words\n");
  fprintf(out, "quon anin                read and show the analog inputs\n");
  fprintf(out, "quon cal                 ADC calibration in use and calculated\n");
  fprintf(out, "quon trace [<filename>]  read the DSP's trace buffer and write it\n");
}

int QuonCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // Checked before any dispatch, so even the shared reset, fpgareset and cascade sub-commands are
  // unavailable without a telegram interface.
  if (dspIf == nullptr) {
    fprintf(out, "please load an zel config\n");
    return CMD_FAILED;
  }
  const char* sub = words[1];
  if (sub == nullptr) return CMD_MISSING_PARAM;
  // The table is static constexpr, so it is built once. When RunSubCmd reports a match, result
  // holds that handler's return value.
  static constexpr SubCmd<QuonCmd> kSubs[] = {
      {"anin", &QuonCmd::Anin}, {"pi", &QuonCmd::Pi},       {"raw", &QuonCmd::Raw},     {"all", &QuonCmd::All},
      {"send", &QuonCmd::Send}, {"rx", &QuonCmd::Rx},       {"trace", &QuonCmd::Trace}, {"spi", &QuonCmd::Spi},
      {"act", &QuonCmd::Act},   {"cal", &QuonCmd::Cal},     {"led", &QuonCmd::Led},
  };
  int result = CMD_OK;
  if (RunSubCmd(*this, kSubs, words, out, &result)) return result;
  // Words that are not in the table fall through to the sub-commands both variants share.
  const int shared = quoncmd::SharedSubCommand(words, out, "no device configured\n");
  return shared >= 0 ? shared : CMD_ILLEGAL_PARAM;
}

int QuonCmd::Anin(TokenList&, FILE* out) {
  // GetAnins performs the exchange with the DSP. Only when it succeeds is the answer buffer copied
  // and shown.
  if (!dspIf->GetAnins()) {
    fprintf(out, "failed to read analog inputs, spi error?\n");
    return CMD_FAILED;
  }
  // Copy returns a snapshot by value, so the printing works on words that cannot change underneath
  // it.
  quoncmd::AninFields(out, dspIf->Copy(Quon02DspIf::kAninAns));
  return CMD_OK;
}

int QuonCmd::Pi(TokenList&, FILE*) {
  // The request buffer is written in place. Words 2 and 4 are the first two floats of the
  // controller layout (Kp and Ti in ControllerFields), and they are set to 1.0 and 0.1 before the
  // request goes out.
  QuonSpiTelegram& req = dspIf->Telegram(Quon02DspIf::kCtrlReq);
  Quon02PutFloat(&req, 2, 1.0f);
  Quon02PutFloat(&req, 4, 0.1f);
  // Nothing is printed on either outcome. Only the return code tells whether the exchange worked.
  return dspIf->GetControllerParam() ? CMD_OK : CMD_FAILED;
}

int QuonCmd::Raw(TokenList&, FILE* out) {
  // The command buffer has its own accessor, CommandCopy. All other buffers are copied through
  // Copy.
  const QuonSpiTelegram cmd = dspIf->CommandCopy();
  fprintf(out, "tx telegram\n");
  quoncmd::DumpWords(out, cmd.words, "%04x ");
  fprintf(out, "rx telegram\n");
  quoncmd::DumpWords(out, dspIf->Copy(Quon02DspIf::kActual).words, "%04x ");
  return CMD_OK;
}

int QuonCmd::All(TokenList& words, FILE* out) {
  // Only the exact word "raw" in words[2] adds the word dumps. Any other word is ignored.
  const bool raw = quoncmd::Is(words[2], "raw");
  struct Entry {
    const char* header;
    Quon02DspIf::Buf buf;
    void (*fields)(FILE*, const QuonSpiTelegram&);
  };
  // The table order is the print order. A null field printer means only the header is shown, plus
  // the words when raw is given.
  static constexpr Entry kEntries[] = {
      {"\n**CommandTelegram type %d\n", Quon02DspIf::kCommand, &quoncmd::CommandFields},
      {"\n**ActualTelegram type %d\n", Quon02DspIf::kActual, &quoncmd::ActualFields},
      {"\n**Parameter1ReqTelegram type %d\n", Quon02DspIf::kParam1Req, &quoncmd::Param1Fields},
      {"\n**Parameter1RecTelegram type %d\n", Quon02DspIf::kParam1Ans, &quoncmd::Param1Fields},
      {"\n**IpolParameterActReqTelegram type %d\n", Quon02DspIf::kIpolActReq, &quoncmd::IpolActFields},
      {"\n**IpolParameterActRecTelegram type %d\n", Quon02DspIf::kIpolActAns, &quoncmd::IpolActFields},
      {"\n**IpolParameterSet1ReqTelegram type %d\n", Quon02DspIf::kIpolPar1Req, &quoncmd::IpolSet1Fields},
      {"\n**IpolParameterSet1RecTelegram type %d\n", Quon02DspIf::kIpolPar1Ans, &quoncmd::IpolSet1Fields},
      {"\n**IpolParameterSet2ReqTelegram type %d\n", Quon02DspIf::kIpolPar2Req, &quoncmd::IpolSet2Fields},
      {"\n**IpolParameterSet2RecTelegram type %d\n", Quon02DspIf::kIpolPar2Ans, &quoncmd::IpolSet2Fields},
      {"\n**CurrentMeasReqTelegram type %d\n", Quon02DspIf::kAninReq, nullptr},
      {"\n**CurrentMeasRecTelegram type %d\n", Quon02DspIf::kAninAns, &quoncmd::AninFields},
      {"\n**ControllerParamReqTelegram type %d\n", Quon02DspIf::kCtrlReq, &quoncmd::ControllerFields},
      {"\n**ControllerParamRecTelegram type %d\n", Quon02DspIf::kCtrlAns, &quoncmd::ControllerFields},
      {"\n**VoltageBufferRecTelegram type %d\n", Quon02DspIf::kVBufAns, nullptr},
  };
  for (const Entry& e : kEntries) {
    // Each telegram is copied under its lock: the regulator's thread
    // replaces the answers while the shell shows them.
    const QuonSpiTelegram t = e.buf == Quon02DspIf::kCommand ? dspIf->CommandCopy() : dspIf->Copy(e.buf);
    // The type number comes from the copied telegram itself and not from the table, so it shows
    // what the buffer actually holds.
    fprintf(out, e.header, t.Type());
    if (raw) quoncmd::DumpWords(out, t.words, "%04x ");
    if (e.fields != nullptr) e.fields(out, t);
  }
  return CMD_OK;
}

void QuonCmd::DumpLinkBuffers(FILE* out) {
  // Both messages are local copies filled by the link. The dump therefore shows the link's buffers
  // as they were at the moment of reading.
  DSP_MESSAGE rx;
  DSP_MESSAGE tx;
  dspIf->Link()->ReadReceiveBuffer(&rx, false);
  dspIf->Link()->ReadTransmittBuffer(&tx);
  fprintf(out, "spi rx buffer:\n");
  quoncmd::DumpWords(out, rx.words, "0x%4.4x ");
  fprintf(out, "spi tx buffer:\n");
  quoncmd::DumpWords(out, tx.words, "0x%4.4x ");
}

int QuonCmd::Send(TokenList&, FILE* out) {
  // The link buffers are dumped even when sending failed, so the words that went out can still be
  // seen.
  const bool ok = dspIf->SendSingle(out);
  DumpLinkBuffers(out);
  return ok ? CMD_OK : CMD_FAILED;
}

int QuonCmd::Rx(TokenList&, FILE* out) {
  const bool ok = dspIf->SendAndReceiveSingle(out);
  DumpLinkBuffers(out);
  return ok ? CMD_OK : CMD_FAILED;
}

int QuonCmd::Trace(TokenList& words, FILE* out) {
  // The trace is written only after it has been read successfully. words[2] is the optional file
  // name and is passed through unchanged, even when it is null.
  if (!dspIf->GetTraceBuffer(out)) return CMD_FAILED;
  return dspIf->WriteBuffer(out, words[2]) ? CMD_OK : CMD_FAILED;
}

int QuonCmd::Spi(TokenList&, FILE* out) {
  // The cast to unsigned long matches %lu whatever type uint32_t is defined as on the platform.
  auto ul = [](uint32_t v) { return static_cast<unsigned long>(v); };
  fprintf(out, "SyncErr counter %lu\n", ul(dspIf->SyncErr()));
  fprintf(out, "SPI error counter %lu\n", ul(dspIf->SpiErr()));
  fprintf(out, "CRC error counter %lu\n", ul(dspIf->CrcErrCnt()));
  fprintf(out, "Alive error counter %lu\n", ul(dspIf->AliveErrCnt()));
  fprintf(out, "Alive wrong telegram received counter %lu\n", ul(dspIf->AliveTelegramTypeErr()));
  fprintf(out, "Alive sendreceive error counter %lu\n", ul(dspIf->AliveSendReceiveErr()));
  // The counters are printed even without a device. Only the comm status needs the device.
  if (QuonHvDevice* dev = QuonHvDevice::Current()) {
    fprintf(out, "Comm status is:");
    dev->DspCommStatus(out);
  } else {
    fprintf(out, "no device configured\n");
  }
  DumpLinkBuffers(out);
  return CMD_OK;
}

int QuonCmd::Act(TokenList&, FILE* out) {
  // The actual telegram is printed even when the read fails, in which case it shows the buffer's
  // earlier content.
  const bool ok = dspIf->ReadDefault(true);
  const QuonSpiTelegram a = dspIf->Copy(Quon02DspIf::kActual);
  fprintf(out, "res = %s\n", ok ? "success" : "failed");
  fprintf(out, "header: %x\n", a.Type());
  quoncmd::ActualFields(out, a);
  const QuonSpiTelegram cmd = dspIf->CommandCopy();
  fprintf(out, "\n\n");
  // The raw command bits word comes first, followed by its decoded fields.
  fprintf(out, "  Command     %04x:\n", cmd.words[Quon02DspIf::kCmdBits]);
  quoncmd::CommandFields(out, cmd);
  return ok ? CMD_OK : CMD_FAILED;
}

int QuonCmd::Cal(TokenList&, FILE* out) {
  if (!dspIf->GetIpolAct()) {
    fprintf(out, "failed to get adc calibration data, spi error?\n");
    return CMD_FAILED;
  }
  const QuonSpiTelegram ipol = dspIf->Copy(Quon02DspIf::kIpolActAns);
  const uint16_t* w = ipol.words;
  // Gain is the integer word plus the fraction word over 65535. For example, g = 1 and frac = 3276
  // give 1 + 3276 / 65535 = 1.049989, which lies inside the limits.
  auto gain = [](uint16_t g, uint16_t frac) { return g + frac / 65535.0; };
  // The offset word is read as two's complement. For example, 0xFFB0 becomes -80, which is inside
  // |offset| < 82.
  auto offset = [](uint16_t o) { return static_cast<int>(static_cast<int16_t>(o)); };
  fprintf(out, "Calibration values in use: gain = %f, offset = %d\n", gain(w[8], w[9]), offset(w[10]));
  // Word 12 counts every failed calibration and word 11 the failures in a row. They are printed in
  // that order.
  fprintf(out, "\n\nCalibration has failed %d times since startup (%d subsequent)\n\n", static_cast<int>(w[12]),
          static_cast<int>(w[11]));
  fprintf(out, "Limits: %f < gain < %f, |offset| < %f\n\n", quoncmd::kCalGainMin, quoncmd::kCalGainMax, quoncmd::kCalOffsetMax);
  // The calculated values use the same encoding as the ones in use, but sit in words 13 to 15.
  fprintf(out, "Calculated calibration values: gain = %f, offset = %d\n", gain(w[13], w[14]), offset(w[15]));
  return CMD_OK;
}

int QuonCmd::Led(TokenList&, FILE* out) {
  fprintf(out, "Start LED test..\n");
  // EditCommand applies the change under the command lock, so other bits in the word are kept.
  bool ok = dspIf->EditCommand([](QuonSpiTelegram& t) { t.words[Quon02DspIf::kCmdBits] |= Quon02DspIf::kCmdFlashLeds; });
  // The flash bit stays set for this long before it is cleared again.
  linuxHlpSleep(quoncmd::kTelegramLedMs);
  // Cleared also when setting failed, so the LEDs never stay flashing.
  ok = dspIf->EditCommand([](QuonSpiTelegram& t) {
    // The cast is needed because ~ promotes to int. The mask clears only the flash bit.
    t.words[Quon02DspIf::kCmdBits] = static_cast<uint16_t>(t.words[Quon02DspIf::kCmdBits] & ~Quon02DspIf::kCmdFlashLeds);
  }) && ok;
  fprintf(out, "LED test done\n");
  return ok ? CMD_OK : CMD_FAILED;
}

// ================================================================== QuonACmd

QuonACmd::QuonACmd(const FpgaArea& dpr_) : UserCmd("quon", "<subcommand> ..."), dpr(dpr_) {}

void QuonACmd::ExtendedHelp(FILE* out) {
  fprintf(out, "quon anin                show the analog inputs\n");
}

// The return value of Read16 is ignored, so a failed read shows as 0.
uint16_t QuonACmd::Word(unsigned w) const {
  uint16_t v = 0;
  dpr.Read16(w, &v);
  return v;
}

// The RAM keeps a float's low word first.
float QuonACmd::Float(unsigned w) const {
  // Example: word w = 0x0000 and word w + 1 = 0x3F80 give bits 0x3F800000, which is 1.0f in IEEE
  // single precision.
  const uint32_t bits = (static_cast<uint32_t>(Word(w + 1)) << 16) | Word(w);
  float value = 0;
  static_assert(sizeof bits == sizeof value);
  // memcpy reinterprets the bits without breaking the aliasing rules.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

int QuonACmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* sub = words[1];
  if (sub == nullptr) return CMD_MISSING_PARAM;
  static constexpr SubCmd<QuonACmd> kSubs[] = {
      {"anin", &QuonACmd::Anin}, {"boot", &QuonACmd::Boot},   {"par", &QuonACmd::Par},
      {"status", &QuonACmd::Status}, {"error", &QuonACmd::Error}, {"cnt", &QuonACmd::Cnt},
      {"led", &QuonACmd::Led},   {"pit", &QuonACmd::Pit},     {"state", &QuonACmd::State},
      {"rtdump", &QuonACmd::RtDump},
  };
  int result = CMD_OK;
  if (RunSubCmd(*this, kSubs, words, out, &result)) return result;
  // The same fallback as QuonCmd, but with its own message when the cascade sub-commands find no
  // device.
  const int shared = quoncmd::SharedSubCommand(words, out, "no HV device created\n");
  return shared >= 0 ? shared : CMD_ILLEGAL_PARAM;
}

int QuonACmd::Anin(TokenList&, FILE* out) {
  fprintf(out, "\n  name             scaledVolt   adc \n");
  for (const quondpr::AdcInput& in : quondpr::kAdcInputs)
    quoncmd::AninRow(out, in.name, quondpr::AdcRaw(Word(in.word)), in.gain, quoncmd::AninUnit(in.name));
  return CMD_OK;
}

int QuonACmd::Boot(TokenList&, FILE* out) {
  uint32_t v = 0;
  // If the GPIO read fails, the command fails without printing anything.
  if (!Gpio::Instance().GetGpioRegs().Read32(gpioreg::kWakeDataIn, &v)) return CMD_FAILED;
  // Only the boot-done bit is reported, as 1 or 0.
  fprintf(out, "dsp_boot_done %lu\n", (v & quoncmd::kDspBootDoneBit) ? 1ul : 0ul);
  return CMD_OK;
}

void QuonACmd::DumpControl(FILE* out) {
  const uint16_t c = Word(quondpr::kControl);
  // Each flag is shown as 1 or 0 from the single control word read above, so all the flags come
  // from one moment.
  auto on = [c](uint16_t bit) { return (c & bit) ? 1u : 0u; };
  fprintf(out, "control      %x\n", c);
  fprintf(out, "  AckError        %u\n", on(quondpr::kCtlAckError));
  fprintf(out, "  Boost           %u\n", on(quondpr::kCtlBoost));
  fprintf(out, "  FlashLeds       %u\n", on(quondpr::kCtlFlashLeds));
  fprintf(out, "  InitParDone     %u\n", on(quondpr::kCtlInitParDone));
  fprintf(out, "  ResetPeakValues %u\n", on(quondpr::kCtlResetPeakValues));
}

int QuonACmd::Par(TokenList&, FILE* out) {
  using namespace quondpr;
  struct Line {
    const char* fmt;
    unsigned word;
  };
  // Each limit group takes four consecutive words from its 30 base: the 30 value, the 90 value,
  // the factor and the offset.
  static constexpr Line kLimits[] = {
      {"oVolt30   %x\n", kOVolt30},      {"oVolt90   %x\n", kOVolt30 + 1},  {"oVoltFac  %x\n", kOVolt30 + 2},
      {"oVoltOff  %x\n", kOVolt30 + 3},  {"uVolt30   %x\n", kUVolt30},      {"uVolt90   %x\n", kUVolt30 + 1},
      {"uVoltFac  %x\n", kUVolt30 + 2},  {"uVoltOff  %x\n", kUVolt30 + 3},  {"curBuf30  %x\n", kCurBuf30},
      {"curBuf90  %x\n", kCurBuf30 + 1}, {"curBufFac %x\n", kCurBuf30 + 2}, {"curBufOff %x\n", kCurBuf30 + 3},
      {"curLim30  %x\n", kCurLim30},     {"curLim90  %x\n", kCurLim30 + 1}, {"curLimFac %x\n", kCurLim30 + 2},
      {"curLimOff %x\n", kCurLim30 + 3}, {"trfLim30  %x\n", kTrfLim30},     {"trfLim90  %x\n", kTrfLim30 + 1},
      {"trfLimFac %x\n", kTrfLim30 + 2}, {"trfLimOff %x\n", kTrfLim30 + 3}, {"rampStep %x\n", kRampStep},
      {"taufac   %x\n", kTauFac},        {"uVoltWarn %x\n", kUVoltWarn},    {"underCurr %x\n", kUnderCurr},
  };
  static constexpr Line kFloats[] = {
      {"Kp       %f\n", kKp},         {"Ti       %f\n", kTi},         {"Td       %f\n", kTd},
      {"KpCurr   %f\n", kKpCurr},     {"TiCurr   %f\n", kTiCurr},     {"TdCurr   %f\n", kTdCurr},
  };
  for (const Line& l : kLimits) fprintf(out, l.fmt, Word(l.word));
  // Each float is assembled from two words by Float and widened to double for %f.
  for (const Line& l : kFloats) fprintf(out, l.fmt, static_cast<double>(Float(l.word)));
  // The duty-cycle word is read once and printed in both hex and decimal.
  const uint16_t duty = Word(kMaxDutyCycle);
  fprintf(out, "OpenLoop     %x\n", Word(kOpenLoop));
  fprintf(out, "MaxDutyCycle %x (%u)\n", duty, static_cast<unsigned>(duty));
  fprintf(out, "DisableLim   %x\n", Word(kDisableLim));
  fprintf(out, "CanDebug     %x\n", Word(kCanDebug));
  fprintf(out, "IgnoreSlope  %x\n", Word(kIgnoreSlope));
  fprintf(out, "setPoint     %x\n", Word(kSetPoint));
  // The control word and its flags are printed between the set point and slpLimSetP.
  DumpControl(out);
  fprintf(out, "slpLimSetP   %x\n", Word(kSlpLimSetP));
  return CMD_OK;
}

int QuonACmd::Status(TokenList&, FILE* out) {
  using namespace quondpr;
  const uint16_t s = Word(kStatus);
  auto on = [s](uint16_t bit) { return (s & bit) ? 1u : 0u; };
  fprintf(out, "status       %x\n", s);
  fprintf(out, "  HVEnabled        %u\n", on(kStHVEnabled));
  fprintf(out, "  CurrentBuffering %u\n", on(kStCurrentBuffering));
  fprintf(out, "  Ramping          %u\n", on(kStRamping));
  fprintf(out, "  ErrorShutdown    %u\n", on(kStErrorShutdown));
  struct Line {
    const char* fmt;
    unsigned word;
  };
  static constexpr Line kLines[] = {
      {"OutPwm       %x\n", kOutPwm},          {"actVoltQ15   %x\n", kActVoltQ15},
      {"actCurrent   %x\n", kActCurrent},      {"slpAct       %x\n", kSlpAct},
      {"slopePeak    %x\n", kSlopePeak},       {"slopePeakB   %x\n", kSlopePeakB},
      {"overVoltAct  %x\n", kOverVoltAct},     {"underVoltAct %x\n", kUnderVoltAct},
      {"curBufferAct %x\n", kCurBufferAct},    {"trCurrAct    %x\n", kTrCurrAct},
      {"uVoltWarnAct %x\n", kUVoltWarnAct},    {"overVoltCounter %x\n", kOverVoltCounter},
      {"totalOverVoltCnt %x\n", kTotalOverVoltCnt},
  };
  // Each word is a separate read, so the values can come from different moments while the DSP
  // runs.
  for (const Line& l : kLines) fprintf(out, l.fmt, Word(l.word));
  DumpControl(out);
  const uint16_t st = Word(kState);
  // StateName supplies the text for the state word, and the raw number follows it.
  fprintf(out, "\nCurrent state = %s (%u)\n", StateName(st), static_cast<unsigned>(st));
  return CMD_OK;
}

int QuonACmd::Error(TokenList&, FILE* out) {
  using namespace quondpr;
  struct BitName {
    const char* name;
    uint16_t bit;
  };
  static constexpr BitName kErrors[] = {
      {"AninTooHi", kErrAninTooHi},     {"CurrentLimInt", kErrCurrentLimInt},
      {"SlpLimitInt", kErrSlpLimitInt}, {"Low24Vel", kErrLow24Vel},
      {"Low24Vpow", kErrLow24Vpow},     {"LowNeg15V", kErrLowNeg15V},
      {"LowPos15V", kErrLowPos15V},     {"OverVoltage", kErrOverVoltage},
      {"UnderVoltage", kErrUnderVoltage}, {"UnderVoltageWarn", kErrUnderVoltageWarn},
      {"TrafoLimInt", kErrTrafoLimInt}, {"T1T2Dev", kErrT1T2Dev},
  };
  static constexpr BitName kErrors2[] = {
      {"HiCurrSparkOver", kErr2HiCurrSparkOver},
      {"HVConnBroken", kErr2HVConnBroken},
      {"Watchdog", kErr2Watchdog},
      {"UnderCurr", kErr2UnderCurr},
  };
  // For each bit this prints whether the error is set and whether it has been acknowledged, both
  // as 1 or 0.
  auto dump = [out](const char* head, uint16_t e, uint16_t ack, const BitName* bits, size_t n) {
    fprintf(out, head, e, ack);
    for (size_t i = 0; i < n; ++i)
      fprintf(out, "  %-16s %u   ack %u\n", bits[i].name, (e & bits[i].bit) ? 1u : 0u, (ack & bits[i].bit) ? 1u : 0u);
  };
  // std::size gives the table length at compile time, so adding an entry needs no count to be kept
  // in step.
  dump("error       %x ack %x\n", Word(kError), Word(kErrorAck), kErrors, std::size(kErrors));
  dump("error2      %x ack %x\n", Word(kError2), Word(kError2Ack), kErrors2, std::size(kErrors2));
  return CMD_OK;
}

int QuonACmd::Cnt(TokenList&, FILE* out) {
  fprintf(out, "dpr_test %u\n", static_cast<unsigned>(Word(quondpr::kDprTest)));
  return CMD_OK;
}

int QuonACmd::Led(TokenList&, FILE* out) {
  fprintf(out, "Start LED test..\n");
  const uint32_t control = dpr.WordOffset(quondpr::kControl);
  // One read-modify-write each, so a bit the device changes meanwhile stays.
  bool ok = dpr && dpr.win->SetBits16(control, quondpr::kCtlFlashLeds);
  linuxHlpSleep(quoncmd::kDprLedMs);
  // The clear is tried even when the set failed, and ok stays false when either step fails.
  ok = dpr && dpr.win->ClearBits16(control, quondpr::kCtlFlashLeds) && ok;
  fprintf(out, "LED test done\n");
  return ok ? CMD_OK : CMD_FAILED;
}

int QuonACmd::Pit(TokenList&, FILE* out) {
  // Addresses as the board's bus sees them (physical).
  auto at = [this](unsigned w) {
    // Without a window the address prints as a null pointer.
    const uint64_t a = dpr ? dpr.win->Base() + dpr.WordOffset(w) : 0;
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
  };
  fprintf(out, "pit0 %u\n", static_cast<unsigned>(Word(quondpr::kPit0)));
  fprintf(out, "pit2 %u\n", static_cast<unsigned>(Word(quondpr::kPit2)));
  fprintf(out, "quondpr start %p\n", at(0));
  fprintf(out, "quonadc start %p\n", at(quondpr::kAdc));
  // kRtBuffer is the word index RtDump reads its words from.
  fprintf(out, "quonrtb start %p\n", at(quondpr::kRtBuffer));
  return CMD_OK;
}

int QuonACmd::State(TokenList&, FILE* out) {
  const uint16_t st = Word(quondpr::kState);
  const uint16_t c = Word(quondpr::kControl);
  fprintf(out, "Current state = %s (%u)\n", quondpr::StateName(st), static_cast<unsigned>(st));
  fprintf(out, "control word = %x, init = %d\n", c, (c & quondpr::kCtlInitParDone) ? 1 : 0);
  return CMD_OK;
}

int QuonACmd::RtDump(TokenList&, FILE* out) {
  fprintf(out, "index %d, trig %d\n", static_cast<int>(Word(quondpr::kRtIndex)),
          static_cast<int>(Word(quondpr::kRtTrig)));
  // kRtWords words from kRtBuffer onwards are printed in hex on one line, each as a separate read.
  for (unsigned i = 0; i < quondpr::kRtWords; ++i) fprintf(out, "%04x ", Word(quondpr::kRtBuffer + i));
  fprintf(out, "\n");
  return CMD_OK;
}
