// DSP boot over the PSC6 and the DSP telegram link (dspspi.h).
#include "Zel4Drv/Bsp/dspspi.h"

#include <cstdarg>

#include "OS/clock.h"
#include "lib/core/sys/file.h"

namespace {

// Clock distribution block.
constexpr uint32_t kCdmClockCtl = 0x34;    // 32-bit: enable 0x8000, divider 0x1FF
constexpr uint32_t kCdmClockEnable = 0x10; // byte, bit 0x1
constexpr uint32_t kCdmClockSel = 0x11;    // byte

// PSC registers.
constexpr uint32_t kPscCommand = 0x08;     // byte
constexpr uint32_t kPscTxData = 0x0C;      // byte
constexpr uint32_t kPscIntMask = 0x14;     // 16-bit
constexpr uint32_t kPscSicr = 0x40;        // 32-bit serial interface control
constexpr uint32_t kPscRxAlarm = 0x6E;     // 16-bit
constexpr uint32_t kPscTxLevel = 0x78;     // 16-bit: bytes in the transmit FIFO
constexpr uint32_t kPscTxAlarm = 0x8E;     // 16-bit

// Commands (one per write of the command register).
constexpr uint8_t kCmdRxEnable = 0x01;
constexpr uint8_t kCmdRxDisable = 0x02;
constexpr uint8_t kCmdTxEnable = 0x04;
constexpr uint8_t kCmdTxDisable = 0x08;
constexpr uint8_t kCmdResetTx = 0x30;
constexpr uint8_t kCmdResetError = 0x40;

// GPIO block.
constexpr uint32_t kGpioPortConfig = 0x00;
constexpr uint32_t kGpioEnable = 0x04;
constexpr uint32_t kGpioOpenDrain = 0x08;
constexpr uint32_t kGpioDirection = 0x0C;
constexpr uint32_t kGpioPsc6Pins = 0x700000;   // port configuration: PSC6 pins to the controller
constexpr uint32_t kGpioOutputLines = 0x3F00;  // lines 0x100 .. 0x2000

// Load timing.
constexpr int32_t kLoadLimitMs = 999;          // the whole image must go out within this
// Once the transmit FIFO first holds 510 bytes the DSP is let out of reset. From then on each byte
// waits until the level has fallen to 250, so the FIFO is refilled in runs of about 260 bytes
// rather than polled for every byte.
constexpr int kReleaseLevel = 510;             // FIFO level that releases the DSP
constexpr int kRefillLevel = 250;              // refill once the FIFO is down to this
constexpr int kDrainWaitMs = 200;              // bound of the wait for an empty FIFO at the end

// Waits of the telegram block: first polls without pausing (a transfer of
// 16 words takes well below a millisecond), then in 1 ms steps.
constexpr int kSpinPolls = 2000;
constexpr unsigned kSleepPollsMs = 20;

// printf-style output that flushes stdout at once, so link messages appear even while other output
// is buffered.
void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  fflush(stdout);
}

}  // namespace

// ------------------------------------------------------------------ boot

TI28xxSpiBoot_MIRT::TI28xxSpiBoot_MIRT(void (*reset)(bool hold))
    : mReset(reset), mPsc(Psc::Instance().GetPscRegs(6)) {}

// The command register takes one byte per write. Bits may be combined, as in RxDisable |
// TxDisable, so they take effect in one write.
bool TI28xxSpiBoot_MIRT::Command(uint8_t cmd) { return mPsc.Write8(kPscCommand, cmd); }

bool TI28xxSpiBoot_MIRT::SpiSetup() {
  MbarBlock const cdm = CDM::Instance().GetCDMRegs();
  MbarBlock const gpio = Gpio::Instance().GetGpioRegs();
  // Cleared first, so a setup that fails leaves Load refusing to boot.
  mSetUp = false;
  if (!cdm || !gpio || !mPsc) return false;

  // Clock of the PSC6: divider 7, switched off while it changes.
  cdm.Modify32(kCdmClockCtl, 0x8000, 0);
  cdm.Modify32(kCdmClockCtl, 0x1FF, 7);
  cdm.Modify32(kCdmClockCtl, 0, 0x8000);
  cdm.Modify8(kCdmClockEnable, 0, 0x1);
  cdm.Write8(kCdmClockSel, 1);

  // PSC6 as SPI master.
  Command(kCmdRxDisable | kCmdTxDisable);
  // Clears the listed SICR bits and sets only 0x01000000 and 0x8000. Receive and transmit are
  // disabled during this and enabled again only after both FIFOs and the error state have been
  // reset.
  mPsc.Modify32(kPscSicr,
                0x800000 | 0x100000 | 0x0F000000 | 0x10000000 | 0x4000 | 0x2000 | 0x200000 | 0x1000,
                0x01000000 | 0x8000);
  gpio.Modify32(kGpioPortConfig, kGpioPsc6Pins, kGpioPsc6Pins);

  mPsc.Write16(kPscRxAlarm, 512);
  mPsc.Write16(kPscTxAlarm, 512);
  mPsc.Write16(kPscIntMask, 0);
  Command(kCmdResetTx);
  Command(kCmdResetError);
  Command(kCmdRxEnable);
  Command(kCmdTxEnable);

  // The six lines 0x100 .. 0x2000 as plain outputs.
  gpio.Modify32(kGpioPortConfig, 0xF00, 0);
  gpio.Modify32(kGpioEnable, 0, kGpioOutputLines);
  gpio.Modify32(kGpioDirection, 0, kGpioOutputLines);
  gpio.Modify32(kGpioOpenDrain, kGpioOutputLines, 0);

  mSetUp = true;
  return true;
}

// Returns the lower ten bits of the level register (0..1023), or -1 when it cannot be read. A
// level of -1 neither releases the DSP nor makes WriteToSPIFIFO wait.
int TI28xxSpiBoot_MIRT::TxFifoLevel() {
  uint16_t v = 0;
  if (!mPsc.Read16(kPscTxLevel, &v)) return -1;
  return v & 0x3FF;
}

// Measured from mStartMs, which Load sets after the wake-up burst.
void TI28xxSpiBoot_MIRT::UpdateElapsed() {
  mElapsedMs = static_cast<int32_t>(linuxHlpClockMs() - mStartMs);
}

void TI28xxSpiBoot_MIRT::WriteToSPIFIFO(uint8_t b) {
  int level = TxFifoLevel();
  if (!mReleased && level >= kReleaseLevel) {
    // The FIFO holds the start of the stream: let the DSP clock it out.
    if (mReset) mReset(false);
    mReleased = true;
  }
  if (mReleased) {
    // The wait also ends once more than 999 ms have passed. The byte is still written, and Load's
    // loop then stops reading the image.
    while (level > kRefillLevel && mElapsedMs <= kLoadLimitMs) {
      linuxHlpSleep(1);
      UpdateElapsed();
      level = TxFifoLevel();
    }
  }
  mPsc.Write8(kPscTxData, b);
}

// Returns 1 when the whole image left the FIFO and 0 otherwise, with the reason written to out
// (stdout when null).
int TI28xxSpiBoot_MIRT::Load(const char* image, FILE* out) {
  if (out == nullptr) out = stdout;
  if (!mSetUp) {
    fputs("SPI not set up. Unable to boot DSP\n", out);
    fflush(out);
    return 0;
  }
  // A null image name takes the same "File not found" path as a missing file.
  FILE* f = image ? File::FindAndOpen(image, "rb", nullptr) : nullptr;
  if (f == nullptr) {
    fputs("File not found\n", out);
    fflush(out);
    return 0;
  }
  fputs(" - loading dsp image...", out);
  fflush(out);

  // A short wake-up burst, then the DSP is held again and the FIFO starts
  // empty for the stream proper.
  for (int i = 0; i < 10; ++i) mPsc.Write8(kPscTxData, 0);
  if (mReset) mReset(false);
  linuxHlpSleep(1);
  if (mReset) mReset(true);
  Command(kCmdResetTx);
  Command(kCmdResetError);
  Command(kCmdTxEnable);
  mStartMs = linuxHlpClockMs();
  mElapsedMs = 0;
  mReleased = false;

  // Two zero bytes go ahead of the image. They pass through the same release and refill logic as
  // the image bytes.
  WriteToSPIFIFO(0);
  WriteToSPIFIFO(0);
  long length = 0;
  int c;
  // The limit is checked before each byte. For example, if 999 ms are still not exceeded after
  // byte 40000, byte 40001 is written; once elapsed reaches 1000 the loop ends and Load reports a
  // timeout.
  while (mElapsedMs <= kLoadLimitMs && (c = getc(f)) != EOF) {
    WriteToSPIFIFO(static_cast<uint8_t>(c));
    ++length;
    UpdateElapsed();
  }

  int result = 0;
  if (mElapsedMs > kLoadLimitMs) {
    fputs(" Failed to boot dsp. Timeout\n", out);
  } else {
    // The rest of the stream leaves the FIFO; a DSP that stopped clocking
    // (or never got released) must not keep the start-up waiting.
    int waited = 0;
    int level = TxFifoLevel();
    // Allows at most 200 polls 1 ms apart. A level of -1 also counts as not empty, so a failing
    // register read ends as "-1 bytes left".
    while (level != 0 && waited < kDrainWaitMs) {
      linuxHlpSleep(1);
      ++waited;
      level = TxFifoLevel();
    }
    if (level != 0) {
      fprintf(out, " Failed to boot dsp. Transmit FIFO not empty (%d bytes left)\n", level);
    } else {
      // The 10 ms pause lets the last bytes leave the shift register before both directions are
      // disabled. The reported time therefore includes the drain and this pause.
      linuxHlpSleep(10);
      Command(kCmdRxDisable | kCmdTxDisable);
      UpdateElapsed();
      fprintf(out, " %ld bytes in %.2f sec.\n", length, mElapsedMs / 1000.0);
      result = 1;
    }
  }
  fflush(out);
  fclose(f);
  return result;
}

// ------------------------------------------------------------------ telegram

uint8_t DSP_MESSAGE::CalcChecksum() const {
  // Words 0 and 1 are left out. The sum wraps at 16 bits and only its low byte counts; for
  // example, words 0x1234 and 0x00FF give 0x1333, so the checksum is 0x33.
  uint16_t sum = 0;
  for (unsigned i = 2; i < kWords; ++i) sum = static_cast<uint16_t>(sum + words[i]);
  return static_cast<uint8_t>(sum & 0xFFu);
}

f2812DspSpi::f2812DspSpi(FpgaArea tx, FpgaArea rx) : mTx(tx), mRx(rx) {
  // Seven words of 0xC0C0 followed by one of 0xC060.
  for (int i = 0; i < 7; ++i) mCtrlBuf[i] = 0xC0C0;
  mCtrlBuf[7] = 0xC060;
  mAliveMsg.SetType(DSP_MESSAGE::kAlive);
  mTestMsg.SetType(DSP_MESSAGE::kCrcTest);
}

f2812DspSpi::~f2812DspSpi() = default;

bool f2812DspSpi::WriteTx(DSP_MESSAGE const& m) {
  // Stops at the first failed write, so the buffer may be left partly written.
  for (unsigned i = 0; i < DSP_MESSAGE::kWords; ++i)
    if (!mTx.Write16(i, m.words[i])) return false;
  return true;
}

bool f2812DspSpi::ReadTx(DSP_MESSAGE* m) {
  for (unsigned i = 0; i < DSP_MESSAGE::kWords; ++i)
    if (!mTx.Read16(i, &m->words[i])) return false;
  return true;
}

bool f2812DspSpi::ReadRx(DSP_MESSAGE* m) {
  for (unsigned i = 0; i < DSP_MESSAGE::kWords; ++i)
    if (!mRx.Read16(i, &m->words[i])) return false;
  return true;
}

// Keeps the low byte of word 0 and puts the type in the high byte. For example, 0x12AB with type
// 0x05 becomes 0x05AB.
bool f2812DspSpi::SetTxType(uint8_t type) {
  uint16_t w0 = 0;
  if (!mTx.Read16(0, &w0)) return false;
  return mTx.Write16(0, static_cast<uint16_t>((w0 & 0x00FFu) | (type << 8)));
}

// Writes the saved telegram back, runs two single transfers and then resumes continuous mode. Each
// step runs only if the previous one succeeded.
bool f2812DspSpi::Restore(DSP_MESSAGE const& kept) {
  return WriteTx(kept) && TrigSingle() && TrigSingle() && TrigCont();
}

void f2812DspSpi::CountBadChecksum(DSP_MESSAGE const& m, const char* prefix) {
  if (prefix) Say("%s %x: crc received %x, calc %x\n", prefix, m.Type(), m.Checksum(), m.CalcChecksum());
  mCrcErr.fetch_add(1);
}

void f2812DspSpi::ReportBlockFailure(const char* what) {
  // Only the first failure over the object's life is printed. ClearCounters does not reset the
  // flag.
  if (!mBlockFailed.exchange(true)) Say("DSP link: %s\n", what);
}

bool f2812DspSpi::SendSingle(DSP_MESSAGE* m) {
  MutexLock lock(mMutex);
  m->Seal();
  return Stop() && WriteTx(*m) && TrigSingle();
}

// The second single transfer, with the header switched to the poll type, is the one that brings
// the DSP's answer into the receive buffer. Continuous mode is not resumed here.
bool f2812DspSpi::SendAndReceiveSingle(DSP_MESSAGE* req, DSP_MESSAGE* rsp) {
  MutexLock lock(mMutex);
  req->Seal();
  if (!Stop() || !WriteTx(*req) || !TrigSingle()) return false;
  if (!SetTxType(DSP_MESSAGE::kPoll) || !TrigSingle() || !ReadRx(rsp)) return false;
  if (!rsp->ChecksumOk()) {
    Say("\nCRC ERROR: in received telegram %x: crc received %x, calc %x\n", rsp->Type(),
        rsp->Checksum(), rsp->CalcChecksum());
    mCrcErr.fetch_add(1);
    return false;
  }
  return true;
}

// Saves the telegram that was being sent cyclically, performs the exchange and then restores it.
// The delay gives the DSP time to prepare its answer and is used only when the request actually
// went out.
bool f2812DspSpi::SendReceive(DSP_MESSAGE* req, DSP_MESSAGE* rsp, int32_t delay_ms) {
  MutexLock lock(mMutex);
  req->Seal();
  DSP_MESSAGE kept;
  if (!Stop() || !ReadTx(&kept)) return false;
  bool sent = WriteTx(*req) && TrigSingle();
  if (sent && delay_ms > 0) linuxHlpSleep(static_cast<unsigned>(delay_ms));
  sent = sent && SetTxType(DSP_MESSAGE::kPoll) && TrigSingle() && ReadRx(rsp);
  bool ok = sent;
  if (sent && !rsp->ChecksumOk()) {
    CountBadChecksum(*rsp, "telegram");
    ok = false;
  }
  if (!sent) {
    // The block failed: put the cyclic telegram back without more waits.
    WriteTx(kept);
    TrigCont();
    return false;
  }
  // The saved telegram is restored even after a bad checksum; the result is false in that case.
  return Restore(kept) && ok;
}

bool f2812DspSpi::SetTransmitBuffer(DSP_MESSAGE* m) {
  MutexLock lock(mMutex);
  m->Seal();
  return Stop() && WriteTx(*m) && TrigCont();
}

// Without check the receive buffer is read while the block keeps running. With check the block is
// stopped, read and restarted before the checksum is judged.
bool f2812DspSpi::ReadReceiveBuffer(DSP_MESSAGE* m, bool check) {
  MutexLock lock(mMutex);
  if (!check) return ReadRx(m);
  if (!Stop()) return false;
  bool const read = ReadRx(m);
  bool const resumed = TrigCont();
  if (!read || !resumed) return false;
  if (!m->ChecksumOk()) {
    CountBadChecksum(*m, nullptr);
    return false;
  }
  return true;
}

bool f2812DspSpi::ReadTransmittBuffer(DSP_MESSAGE* m) { return ReadTx(m); }

bool f2812DspSpi::SendCRCErrTelegrams(int n) {
  MutexLock lock(mMutex);
  DSP_MESSAGE kept;
  if (!Stop() || !ReadTx(&kept)) return false;
  DSP_MESSAGE bad = mTestMsg;
  // The checksum is one more than the correct one, so every copy is a checksum error. With n of 0
  // nothing is sent, but the cyclic telegram is still restored.
  bad.SetChecksum(static_cast<uint8_t>(bad.CalcChecksum() + 1));
  bool sent = WriteTx(bad);
  for (int i = 0; i < n && sent; ++i) sent = TrigSingle();
  if (!sent) {
    WriteTx(kept);
    TrigCont();
    return false;
  }
  return Restore(kept);
}

bool f2812DspSpi::SendAndCheckAliveMsg() {
  MutexLock lock(mMutex);
  // The DSP is expected to echo the counter plus one. For example, sending 7 expects 8 in word 1.
  // The counter advances even when the exchange fails, so the next check uses a new value.
  mAliveMsg.words[1] = mAliveCounter;
  DSP_MESSAGE rsp;
  bool ok = true;
  if (!SendReceive(&mAliveMsg, &rsp, 0)) {
    mAliveSendReceiveErr.fetch_add(1);
    Say("SendReceive(&mAliveMsg,&rsp) returned false\n");
    ok = false;
  }
  // The header and counter are checked even when the exchange failed, so one failed round can
  // count in more than one error counter.
  if (rsp.Type() != DSP_MESSAGE::kAlive) {
    mAliveTypeErr.fetch_add(1);
    Say("wrong header for alivecheck response\n");
    ok = false;
  }
  ++mAliveCounter;
  if (rsp.words[1] != mAliveCounter) {
    mAliveErr.fetch_add(1);
    Say("got %x, expected %x\n", rsp.words[1], mAliveCounter);
    ok = false;
  }
  return ok;
}

// mBlockFailed is left as it is, so a block failure already reported stays silent.
void f2812DspSpi::ClearCounters() {
  mCrcErr.store(0);
  mAliveErr.store(0);
  mAliveTypeErr.store(0);
  mAliveSendReceiveErr.store(0);
}

// ------------------------------------------------------------------ FPGA block

f2812DspSpiMIRT::f2812DspSpiMIRT()
    : f2812DspSpi(MirtFpgaInterface::Instance().Area(kTxBuf), MirtFpgaInterface::Instance().Area(kRxBuf)),
      mWin(MirtFpgaInterface::Instance().GetMirtFpgaMemMap()) {}

f2812DspSpiMIRT* f2812DspSpiMIRT::Create() {
  // Created on the first call; every later call returns the same object, which is never deleted.
  static f2812DspSpiMIRT* const it = new f2812DspSpiMIRT;   // kept to the end
  return it;
}

bool f2812DspSpiMIRT::WaitStatus(uint16_t mask, uint16_t want) {
  uint16_t st = 0;
  for (int i = 0; i < kSpinPolls; ++i) {
    // A failed status read ends the wait at once with false, without further polling.
    if (!mWin->Read16(kStatus, &st)) return false;
    if ((st & mask) == want) return true;
  }
  for (unsigned ms = 0; ms < kSleepPollsMs; ++ms) {
    linuxHlpSleep(1);
    if (!mWin->Read16(kStatus, &st)) return false;
    if ((st & mask) == want) return true;
  }
  return false;
}

bool f2812DspSpiMIRT::Stop() {
  MutexLock lock(mMutex);
  // Only the run bit is cleared; the block counts as stopped once its busy bit reads 0.
  if (mWin == nullptr || !mWin->ClearBits32(kControl, kCtlRun)) return false;
  if (!WaitStatus(kStBusy, 0)) {
    ReportBlockFailure("SPI block still busy, transfer not stopped");
    return false;
  }
  return true;
}

bool f2812DspSpiMIRT::TrigSingle() {
  MutexLock lock(mMutex);
  if (!Stop()) return false;
  // Single and run bits are cleared and the done bit is written to the status register in both
  // outcomes, before the result is judged.
  mWin->SetBits32(kControl, kCtlSingle | kCtlRun);
  bool const done = WaitStatus(kStDone, kStDone);
  mWin->ClearBits32(kControl, kCtlSingle | kCtlRun);
  mWin->Write16(kStatus, kStDone);
  if (!done) {
    ReportBlockFailure("SPI block did not finish a transfer");
    return false;
  }
  BlockAnswered();
  return true;
}

bool f2812DspSpiMIRT::TrigCont() {
  MutexLock lock(mMutex);
  // Clears the single bit and sets run without waiting for any status, so continuous transfers
  // resume in the background.
  return mWin != nullptr && mWin->Modify32(kControl, kCtlSingle, kCtlRun);
}

// Reads the status without taking mMutex and reports false when the window or the read is missing.
bool f2812DspSpiMIRT::SpiBusy() {
  uint16_t st = 0;
  return mWin != nullptr && mWin->Read16(kStatus, &st) && (st & kStBusy) != 0;
}

bool f2812DspSpiMIRT::InitSpi() {
  MutexLock lock(mMutex);
  if (mWin == nullptr) return false;
  mWin->Write16(kSelect, 3);
  // Top byte 0x0F, 0x200000 on, 0x800000/0x400000/0x100000 off, stopped,
  // 0x10 in both five-bit fields.
  mWin->Modify32(kControl, 0xFF000000u | 0x800000 | 0x400000 | 0x100000 | kCtlSingle | kCtlRun | 0x1F00 | 0x1F,
                 0x0F000000u | 0x200000 | (0x10 << 8) | 0x10);
  // The low ten bits of the timing register are set to 600.
  mWin->Modify16(kTiming, 0x3FF, 600);
  DSP_MESSAGE const zero;
  // The receive buffer is cleared word by word, and the transmit buffer gets an all-zero telegram.
  // Only the transmit write decides the result.
  for (unsigned i = 0; i < DSP_MESSAGE::kWords; ++i) mRx.Write16(i, 0);
  return WriteTx(zero);
}
