// The signal processor of the RYV and high-voltage boards: its boot over the
// processor's serial controller PSC6 (SPI) from an image file, and the
// telegram link to it through the SPI block of the CPU-board FPGA, which
// exchanges fixed 16-word telegrams once on request or continuously.
//
// Threads: TI28xxSpiBoot_MIRT belongs to the start-up thread (the board's
// bring-up). The telegram link may be shared by several threads (the
// high-voltage device task and its shell command): every exchange runs
// under the link's mutex; the counters are atomics and may be read from any
// thread. The mutex is held across the register accesses and the short
// bounded waits of one exchange, nothing else.
//
// Every wait on the hardware is bounded: a dead DSP or FPGA makes the load
// return 0 or the exchange return false, after a printed line; it never
// hangs the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "OS/locks.h"
#include "Zel4Drv/Bsp/fpgaarea.h"
#include "Zel4Drv/Bsp/mirtwin.h"

// ------------------------------------------------------------------ boot
class TI28xxSpiBoot_MIRT {
 public:
  // reset(true) holds the DSP in reset, reset(false) releases it.
  explicit TI28xxSpiBoot_MIRT(void (*reset)(bool hold));

  // Clocks, the PSC6 as SPI master and its pins. False (and not set up)
  // when the processor's registers could not be mapped.
  bool SpiSetup();

  // Boots the DSP from the image file (found by File::FindAndOpen): 1 when
  // the whole image went out within the time, 0 on failure, with the
  // progress and failure lines on `out` (null: standard output).
  int Load(const char* image, FILE* out);

  // Puts one byte into the transmit FIFO; releases the DSP from reset the
  // first time the FIFO is nearly full and from then on keeps the FIFO
  // below its half (bounded by the load's time).
  void WriteToSPIFIFO(uint8_t b);

 private:
  bool Command(uint8_t cmd);
  // Bytes in the transmit FIFO; -1 when the register cannot be read.
  int TxFifoLevel();
  void UpdateElapsed();

  void (*mReset)(bool hold);
  bool mSetUp = false;
  bool mReleased = false;
  MbarBlock mPsc;          // PSC6
  uint32_t mStartMs = 0;   // start of the current load
  int32_t mElapsedMs = 0;  // of the current load
};

// ------------------------------------------------------------------ telegram
// One telegram: sixteen 16-bit words (big-endian on the wire, host numbers
// here). The high byte of word 0 is the type, its low byte the checksum:
// the low 8 bits of the sum of words 2..15 (word 1 is not covered).
struct DSP_MESSAGE {
  static constexpr unsigned kWords = 16;
  static constexpr uint8_t kPoll = 1;      // fetches the answer
  static constexpr uint8_t kAlive = 2;     // alive check
  static constexpr uint8_t kCrcTest = 255; // sent with a wrong checksum

  uint16_t words[kWords] = {};

  uint8_t Type() const { return static_cast<uint8_t>(words[0] >> 8); }
  void SetType(uint8_t t) { words[0] = static_cast<uint16_t>((words[0] & 0x00FFu) | (t << 8)); }
  uint8_t Checksum() const { return static_cast<uint8_t>(words[0] & 0xFFu); }
  void SetChecksum(uint8_t c) { words[0] = static_cast<uint16_t>((words[0] & 0xFF00u) | c); }
  // The checksum the words 2..15 call for.
  uint8_t CalcChecksum() const;
  // Writes the right checksum into word 0.
  void Seal() { SetChecksum(CalcChecksum()); }
  bool ChecksumOk() const { return Checksum() == CalcChecksum(); }
};

// The telegram layer over abstract transfer hooks; the transmit and receive
// buffers (16 words each) lie in a register window that the derived class
// names.
class f2812DspSpi {
 public:
  virtual ~f2812DspSpi();
  f2812DspSpi(f2812DspSpi const&) = delete;
  f2812DspSpi& operator=(f2812DspSpi const&) = delete;

  // Sends req and fetches its answer into rsp (a poll telegram after `delay_ms`
  // when non-zero), then puts the cyclic telegram back and resumes
  // continuous mode. True when the transfers went through and the answer's
  // checksum is right.
  virtual bool SendReceive(DSP_MESSAGE* req, DSP_MESSAGE* rsp, int32_t delay_ms);
  // Copies the receive buffer; with `check` the block is stopped for the
  // copy, restarted and the checksum verified.
  virtual bool ReadReceiveBuffer(DSP_MESSAGE* m, bool check);
  // Copies the transmit buffer (no lock).
  virtual bool ReadTransmittBuffer(DSP_MESSAGE* m);
  // Makes m the telegram sent continuously.
  virtual bool SetTransmitBuffer(DSP_MESSAGE* m);
  virtual bool SendAndCheckAliveMsg();
  // Transfer hooks.
  virtual bool TrigCont() = 0;
  virtual bool TrigSingle() = 0;
  virtual bool Stop() = 0;
  // n telegrams of type 255 with a wrong checksum, then the cyclic
  // telegram again.
  virtual bool SendCRCErrTelegrams(int n);
  virtual bool SpiBusy() = 0;
  virtual bool InitSpi() = 0;
  virtual uint32_t CheckSumErrCnt() { return mCrcErr.load(); }
  virtual uint32_t AliveErrCnt() { return mAliveErr.load(); }
  virtual uint32_t AliveTelegramTypeErr() { return mAliveTypeErr.load(); }
  virtual uint32_t AliveSendReceiveErr() { return mAliveSendReceiveErr.load(); }
  virtual bool SendSingle(DSP_MESSAGE* m);
  virtual bool SendAndReceiveSingle(DSP_MESSAGE* req, DSP_MESSAGE* rsp);
  virtual void ClearCounters();

 protected:
  f2812DspSpi(FpgaArea tx, FpgaArea rx);

  bool WriteTx(DSP_MESSAGE const& m);
  bool ReadTx(DSP_MESSAGE* m);
  bool ReadRx(DSP_MESSAGE* m);
  bool SetTxType(uint8_t type);
  // Puts the kept cyclic telegram back: two single transfers, then
  // continuous mode.
  bool Restore(DSP_MESSAGE const& kept);
  // A bad checksum in an answer: counted (and printed with `prefix` when not
  // null).
  void CountBadChecksum(DSP_MESSAGE const& m, const char* prefix);
  // Prints a failed wait of the block once, until an exchange goes through
  // again; `what` names the wait.
  void ReportBlockFailure(const char* what);
  void BlockAnswered() { mBlockFailed.store(false); }

  FpgaArea mTx;            // transmit buffer
  FpgaArea mRx;            // receive buffer
  // Spare control buffer (seven words 0xC0C0, one 0xC060); not sent.
  uint16_t mCtrlBuf[8];
  Mutex mMutex;
  std::atomic<uint32_t> mCrcErr{0};
  std::atomic<uint32_t> mAliveErr{0};
  std::atomic<uint32_t> mAliveTypeErr{0};
  std::atomic<uint32_t> mAliveSendReceiveErr{0};
  DSP_MESSAGE mAliveMsg;   // type 2, word 1 = alive counter
  DSP_MESSAGE mTestMsg;    // type 255
  uint16_t mAliveCounter = 0;   // under mMutex
  std::atomic<bool> mBlockFailed{false};
};

// The transfer hooks on the SPI block of the CPU-board FPGA (one instance).
class f2812DspSpiMIRT : public f2812DspSpi {
 public:
  static f2812DspSpiMIRT* Create();

  bool TrigCont() override;
  bool TrigSingle() override;
  bool Stop() override;
  bool SpiBusy() override;
  bool InitSpi() override;

  // Byte offsets in the CPU-board window.
  static constexpr uint32_t kSelect = 0x48;     // 16-bit, 3 selects the block
  static constexpr uint32_t kTxBuf = 0x100;
  static constexpr uint32_t kRxBuf = 0x120;
  static constexpr uint32_t kControl = 0x200;   // 32-bit
  static constexpr uint32_t kTiming = 0x204;    // 16-bit: bits 0..9 (16..25 of the 32-bit word)
  static constexpr uint32_t kStatus = 0x206;    // 16-bit
  static constexpr uint32_t kCtlSingle = 0x20000;
  static constexpr uint32_t kCtlRun = 0x10000;
  static constexpr uint16_t kStBusy = 0x1;
  static constexpr uint16_t kStDone = 0x2;      // written 1 to acknowledge

 protected:
  f2812DspSpiMIRT();
  // Polls the status until (status & mask) == want; bounded.
  bool WaitStatus(uint16_t mask, uint16_t want);

  zelplat::RegWindow* mWin;
};
